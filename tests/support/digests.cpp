/*
 * Maps digest options to external commands through one table. The option list, the tags and the
 * digests are all looked up there, so a new row reaches all three. A digest is taken by running
 * the row's command with the path appended and cutting the first field out of its output.
 */
#include "tests/support/digests.h"

#include "tests/support/run_tarn.h"

namespace {

struct Reference {
    const char* option;
    const char* tag;
    std::vector<std::string> command;  // the path follows
};

// Python's hashlib for the algorithms that coreutils lacks.
std::vector<std::string> hashlib(const char* name) {
    // With -c, Python's sys.argv[0] is "-c" itself, so name arrives as argv[1] and the path that
    // reference_digest appends as argv[2].
    return {"python3", "-c",
            "import hashlib,sys;print(hashlib.new(sys.argv[1],open(sys.argv[2],'rb').read())"
            ".hexdigest())",
            name};
}

const std::vector<Reference>& references() {
    static const std::vector<Reference> table = {
        {"-md5", "MD5", {"md5sum"}},
        {"-sha1", "SHA1", {"sha1sum"}},
        {"-sha224", "SHA224", {"sha224sum"}},
        {"-sha256", "SHA256", {"sha256sum"}},
        {"-sha384", "SHA384", {"sha384sum"}},
        {"-sha512", "SHA512", {"sha512sum"}},
        {"-sha512-256", "SHA512-256", hashlib("sha512_256")},
        {"-sha3-256", "SHA3-256", hashlib("sha3_256")},
        {"-sha3-512", "SHA3-512", hashlib("sha3_512")},
        {"-blake2b", "BLAKE2b", {"b2sum"}},
        {"-blake2s", "BLAKE2s", hashlib("blake2s")},
        {"-xxh128", "XXH128", {"xxhsum", "-H2"}},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& referenced_digest_options() {
    static const std::vector<std::string> options = [] {
        std::vector<std::string> o;
        for (const Reference& r : references()) o.push_back(r.option);
        return o;
    }();
    return options;
}

std::string digest_tag(const std::string& option) {
    for (const Reference& r : references())
        if (option == r.option) return r.tag;
    // These two have a tag but no row in the table, so reference_digest gives an empty string for
    // them.
    if (option == "-md2") return "MD2";
    if (option == "-md4") return "MD4";
    return "";
}

std::string reference_digest(const std::string& option, const std::string& path) {
    for (const Reference& r : references()) {
        if (option != r.option) continue;
        std::vector<std::string> argv = r.command;
        argv.push_back(path);
        RunResult result = run_command(argv);
        if (result.status != 0) return "";
        // A name with a backslash makes the tools escape the line.
        const size_t from = result.out.rfind('\\', 0) == 0 ? 1 : 0;
        // The digest ends at the first blank, or at the newline when Python prints it alone. In an
        // escaped md5sum line the blank is at index 33 and from is 1, which leaves the 32 hex
        // digits.
        return result.out.substr(from, result.out.find_first_of(" \n") - from);
    }
    return "";
}
