// Installation and packaging, end to end: the build tree installed into a
// temporary prefix runs and carries a manual page that renders cleanly; the
// Debian package holds the binary and the page and depends on libgcrypt;
// the README's manual section matches the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/run_tarn.h"

namespace {

#ifdef TARN_BUILD_DIR
const std::string kBuildDir = TARN_BUILD_DIR;
#else
const std::string kBuildDir = tarn_path().substr(0, tarn_path().rfind('/'));
#endif

bool have_tool(const std::string& tool) {
    return run_shell("command -v " + tool + " >/dev/null 2>&1").status == 0;
}

// Every spelling of an option that the parser accepts; the manual must name
// each of them.
const std::vector<std::string> kOptionSpellings = {
    "-l", "-log", "-q", "-quiet", "-c", "-cmp", "-md2", "-md4", "-md5", "-sha1",
    "-sha256", "-sha384", "-sha512", "-p", "-peak", "-n", "-normalize", "-B", "-b",
    "-bench", "-v", "-verbose", "-t", "-L", "-lock", "-dismount", "-OO", "-O",
    "-offline", "-a", "-append", "-r", "-resume", "-Write", "-P0", "-PK", "-46",
    "-?", "-mbr", "-gpt"};

// Runs the given tarn binary on a file of several blocks and an unaligned
// tail and expects exactly sha1sum's line for it on standard output.
void expect_sha1_of_file(const std::string& binary) {
    TempDir work;
    write_file(work.file("data.bin"), random_bytes(5 * 1048576 + 4097, 11));
    RunOptions opts;
    opts.cwd = work.path();
    RunResult r = run_command({binary, "data.bin"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tool_digest("sha1sum", work.file("data.bin")) + "  data.bin\n") << r.err;
}

TEST(Install, InstalledTreeRunsAndItsManualRendersCleanly) {
    if (!have_tool("cmake") || !have_tool("groff") || !have_tool("man"))
        GTEST_SKIP() << "cmake, groff or man is not installed";
    TempDir prefix;
    RunResult inst = run_command({"cmake", "--install", kBuildDir, "--prefix", prefix.path()});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

    const std::string binary = prefix.file("bin/tarn");
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable";
    expect_sha1_of_file(binary);

    const std::string page = prefix.file("share/man/man1/tarn.1.gz");
    ASSERT_EQ(access(page.c_str(), R_OK), 0) << page << " is missing";
    // Installed compressed, and unchanged from the source page.
    RunResult unzipped = run_command({"gzip", "-dc", page});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;
    EXPECT_EQ(unzipped.out, read_file(std::string(TARN_SOURCE_DIR) + "/docs/tarn.1"));

    // groff with all warnings on reports nothing.
    RunResult lint = run_shell("gzip -dc '" + page + "' | groff -ww -z -man");
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.err, "");

    // man finds the page by name under the prefix and renders it without a
    // complaint.
    RunOptions man_opts;
    man_opts.env = {"MANPATH=" + prefix.file("share/man"), "MANWIDTH=80", "LC_ALL=C.UTF-8",
                    "MAN_DISABLE_SECCOMP=1"};
    RunResult man = run_command({"man", "tarn"}, man_opts);
    ASSERT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("hash, compare and image files"), std::string::npos) << man.out;
    for (const std::string& option : kOptionSpellings)
        EXPECT_NE(man.out.find(option), std::string::npos) << "the manual does not name " << option;
}

TEST(Install, DebianPackageHoldsBinaryAndManualAndDependsOnLibgcrypt) {
    if (!have_tool("cpack") || !have_tool("dpkg-deb"))
        GTEST_SKIP() << "cpack or dpkg-deb is not installed";
    TempDir out;
    // The package of the tree as built, written into a temporary directory.
    // Naming the Ninja generator keeps cpack from first building the
    // Makefile tree's "preinstall" target, which would rebuild the tree
    // while its tests run; the install step is the tree's own install script
    // either way.
    RunResult pack = run_command({"cpack", "--config", kBuildDir + "/CPackConfig.cmake", "-B", out.path(),
                                  "-D", "CPACK_CMAKE_GENERATOR=Ninja"});
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;

    RunResult arch = run_command({"dpkg", "--print-architecture"});
    ASSERT_EQ(arch.status, 0);
    const std::string deb = out.file("tarn_" TARN_VERSION "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb");
    ASSERT_EQ(access(deb.c_str(), R_OK), 0) << deb << " was not written:\n" << pack.out;

    RunResult contents = run_command({"dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.status, 0) << contents.err;
    EXPECT_NE(contents.out.find(" ./usr/bin/tarn\n"), std::string::npos) << contents.out;
    EXPECT_NE(contents.out.find(" ./usr/share/man/man1/tarn.1.gz\n"), std::string::npos) << contents.out;
    EXPECT_NE(contents.out.find(" ./usr/share/doc/tarn/copyright\n"), std::string::npos) << contents.out;
    EXPECT_NE(contents.out.find(" ./usr/share/doc/tarn/changelog.gz\n"), std::string::npos)
        << contents.out;

    auto field = [&](const std::string& name) {
        RunResult f = run_command({"dpkg-deb", "-f", deb, name});
        EXPECT_EQ(f.status, 0) << f.err;
        return f.out.substr(0, f.out.find('\n'));
    };
    EXPECT_EQ(field("Package"), "tarn");
    EXPECT_EQ(field("Version"), TARN_VERSION);
    EXPECT_EQ(field("Section"), "utils");
    EXPECT_NE(field("Maintainer").find('@'), std::string::npos);
    EXPECT_NE(field("Depends").find("libgcrypt20"), std::string::npos) << field("Depends");

    // The packaged (stripped) binary works.
    TempDir root;
    RunResult unpack = run_command({"dpkg-deb", "-x", deb, root.path()});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    expect_sha1_of_file(root.file("usr/bin/tarn"));
    // The copyright file in the machine-readable format; the changelog
    // names this version and reads back with the Debian tools' parser.
    const std::string copyright = read_file(root.file("usr/share/doc/tarn/copyright"));
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
              0u) << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: "), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("\nLicense: "), std::string::npos) << copyright;
    RunResult log = run_shell("gzip -dc '" + root.file("usr/share/doc/tarn/changelog.gz") + "'");
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.out.rfind("tarn (" TARN_VERSION ") unstable; urgency=medium\n", 0), 0u) << log.out;
    if (have_tool("dpkg-parsechangelog")) {
        write_file(root.file("changelog"), log.out);
        RunResult parsed = run_command({"dpkg-parsechangelog", "-l", root.file("changelog"), "-S", "Version"});
        EXPECT_EQ(parsed.status, 0) << parsed.err;
        EXPECT_EQ(parsed.out, TARN_VERSION "\n") << parsed.err;
    }
}

TEST(Install, ReadmeManualSectionMatchesTheManualPage) {
    if (!have_tool("groff")) GTEST_SKIP() << "groff is not installed";
    RunResult check = run_command({std::string(TARN_SOURCE_DIR) + "/scripts/readme-manual.sh", "--check"});
    EXPECT_EQ(check.status, 0) << check.err;
}

}  // namespace
