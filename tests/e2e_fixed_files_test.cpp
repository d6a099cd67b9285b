// End-to-end: the files of fixed names that a run writes in its working
// directory (the log "tarn-log.txt", the map "tarn-map.txt", the report
// "tarn-report.json"): never written through a link planted under the name
// in a directory that others may write to, an old log kept by a run that
// does not go ahead, and a map or report that cannot be created refusing
// the run before anything is copied.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/kernel_objects.h"
#include "tests/support/run_tarn.h"

namespace {

constexpr uid_t kNobody = 65534;

bool is_symlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The names in dir that begin with "tarn-" and are none of the three fixed
// names: new files that a run left behind.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("tarn-", 0) == 0 && name != "tarn-log.txt" && name != "tarn-map.txt" &&
            name != "tarn-report.json")
            names.push_back(name);
    }
    closedir(d);
    return names;
}

}  // namespace

// A world-writable directory with the sticky bit, owned by another user,
// who has planted a symbolic link under each fixed name, to a file of root's
// or to a name that does not exist yet. A run as root writes its file in
// the link's place: the link's target is unchanged (or still missing), the
// name is a regular file with the run's contents. The log kept by -a is
// not written through a link: that run is refused.
TEST(FixedFiles, PlantedLinksAreReplacedNeverFollowed) {
    if (!is_root()) GTEST_SKIP() << "the links are planted as another user and followed by root";
    TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), kNobody, kNobody), 0);
    write_file(shared + "/src", random_bytes(3 << 20, 91));
    write_file(shared + "/src2", random_bytes(3 << 20, 91));
    const std::string victim = dir.file("victim");
    const std::string missing = dir.file("missing");

    struct Case {
        const char* what;
        std::string name;               // the fixed name with the link
        std::vector<std::string> args;  // "> out" sends standard output to a file
        int status;
        std::string contents;  // what the name holds after the run (prefix)
    };
    const Case cases[] = {
        {"log of a compare", "tarn-log.txt", {"src", "src2", "-l"}, 0, ""},
        {"log of a digest", "tarn-log.txt", {"src", "-l"}, 0, ""},
        {"map of a copy", "tarn-map.txt", {"src", "copy", "-Write", "-map"}, 0, "# "},
        {"report of a copy to standard output", "tarn-report.json",
         {"src", "-", "-Write", "-json", ">", "out"}, 0, "{\n  \"mode\": \"copy\""},
        {"log kept by -a", "tarn-log.txt", {"src", "src2", "-l", "-a"}, 2, ""},
    };
    for (const Case& c : cases) {
        for (const std::string& target : {victim, missing}) {
            SCOPED_TRACE(std::string(c.what) + (target == victim ? ", to a file" : ", to no file"));
            write_file(victim, "root's own file\n");
            unlink(missing.c_str());
            const std::string link = shared + "/" + c.name;
            unlink(link.c_str());
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);

            std::string command = "'" + tarn_path() + "'";
            for (const std::string& a : c.args) command += a == ">" ? " >" : " '" + a + "'";
            RunResult r = run_shell(command, in_dir(shared));
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_EQ(read_file(victim), "root's own file\n");
            EXPECT_FALSE(exists(missing)) << "a file was made through the link";
            EXPECT_TRUE(leftovers(shared).empty()) << leftovers(shared)[0];
            if (c.status == 0) {
                ASSERT_TRUE(is_regular(link)) << "the link was not replaced";
                EXPECT_EQ(read_file(link).substr(0, c.contents.size()), c.contents);
            } else {
                EXPECT_TRUE(is_symlink(link));
                EXPECT_NE(r.out.find("open(tarn-log.txt) a symbolic link: not followed\n"
                                     "   ^ERROR: 40, "),
                          std::string::npos)
                    << r.out;
            }
        }
    }
}

// The old log stays as it was when the run does not go ahead: a second
// name that does not open, a target that is the source. A run that opens
// its files replaces it. No new file is left behind either way.
TEST(FixedFiles, OldLogKeptByARunThatDoesNotGoAhead) {
    TempDir dir;
    write_file(dir.file("a"), random_bytes(1 << 20, 92));
    write_file(dir.file("b"), random_bytes(1 << 20, 92));
    const std::vector<std::vector<std::string>> refused = {
        {"a", "missing", "-l"},
        {"missing", "a", "-l"},
        {"a", "nowhere/t", "-Write", "-l"},
        {"a", "a", "-Write", "-l"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        write_file(dir.file("tarn-log.txt"), "old log");
        RunResult r = run_tarn_in(dir, args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(read_file(dir.file("tarn-log.txt")), "old log");
        EXPECT_TRUE(leftovers(dir.path()).empty()) << leftovers(dir.path())[0];
    }
    RunResult r = run_tarn_in(dir, {"a", "b", "-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("tarn-log.txt")), "");
    EXPECT_TRUE(leftovers(dir.path()).empty()) << leftovers(dir.path())[0];
}

// A working directory where the map (-map) or the report (-json beside a
// copy to standard output) cannot be created: the run is refused with
// status 2 before anything is read or written, the target untouched.
TEST(FixedFiles, MapAndReportThatCannotBeCreatedRefuseTheRun) {
    if (!is_root()) GTEST_SKIP() << "a read-only file system needs a mount (root)";
    SmallFs fs(SmallFs::TMPFS, 16 << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string source = random_bytes(3 << 20, 93);
    write_file(fs.dir() + "/src", source);
    ASSERT_EQ(run_command({"mount", "-o", "remount,ro", fs.dir()}).status, 0);
    TempDir out;
    struct Case {
        const char* what;
        std::string command;  // run in the read-only directory
        std::string message;
        std::string target;   // "old" before the run and after it
    };
    const std::string tarn = "'" + tarn_path() + "'";
    const Case cases[] = {
        {"-map", tarn + " src '" + out.file("t") + "' -Write -map",
         "!! map [tarn-map.txt] cannot be created: nothing copied\n   ^ERROR: 30, ", out.file("t")},
        {"-map with -retry", tarn + " src '" + out.file("t") + "' -Write -map -retry -q",
         "!! map [tarn-map.txt] cannot be created: nothing copied\n   ^ERROR: 30, ", out.file("t")},
        {"-json", tarn + " src - -Write -json >> '" + out.file("data") + "'",
         "!! -json: tarn-report.json cannot be created: nothing copied\n   ^ERROR: 30, ",
         out.file("data")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(c.target, "old");
        RunResult r = run_shell(c.command, in_dir(fs.dir()));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(":: opening files:"), std::string::npos) << "opened after all";
        EXPECT_TRUE(read_file(c.target) == "old") << "the target was written";
    }
    run_command({"mount", "-o", "remount,rw", fs.dir()});
}
