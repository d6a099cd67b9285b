// Fuzz target: the line parser of checksum files (-check), over lists split
// into lines as the check run splits them (comments and empty lines
// skipped, a carriage return before the line end dropped, lines with a zero
// byte refused). The first byte picks the digest option: none (the
// algorithm follows from the digest's length) or one of the kinds. Each
// line taken must hold a digest of its kind's length in hexadecimal digits
// only (its name may be empty: "SHA1 () = ..." names the empty path, as for
// sha1sum), and the form of plain lines, once known, must not change.
#include <cstring>

#include "app/run/tarn_check.h"
#include "app/cli/tarn_digest.h"
#include "fuzz/fuzz_target.h"
#include "platform/rk_linux_crypt.h"

namespace {

void check_line(const CheckLine& line) {
    if (!line.kind) fuzz_fail("a line taken without a kind");
    if (line.hex.size() != 2 * RK_CRYPT::length_of(line.kind->algorithm))
        fuzz_fail("a digest of the wrong length taken");
    for (char c : line.hex)
        if (!strchr("0123456789abcdefABCDEF", c) || c == '\0') fuzz_fail("a digest with a non-hex digit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t pick = data[0] % (DIGEST_KIND_COUNT + 1);
    const DigestKind* option = pick == 0 ? nullptr : &DIGEST_KINDS[pick - 1];
    if (option && !RK_CRYPT::available(option->algorithm)) option = nullptr;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    int reversed = -1;
    size_t taken = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '#') continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.find('\0') != std::string::npos) continue;
        CheckLine parsed{};
        const int before = reversed;
        if (parse_line(line, option, reversed, parsed)) {
            check_line(parsed);
            ++taken;
        }
        if (before != -1 && reversed != before) fuzz_fail("the form of plain lines changed");
    }
    return taken ? 0 : -1;
}

FuzzTarget fuzz_target() {
    const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    FuzzTarget t;
    t.seeds = {
        std::string(1, '\0') + sha256 + "  empty\n" + sha256 + " *bin\n",
        std::string(1, '\0') + sha1 + " reversed name\n" + sha1 + " second\n",
        std::string(1, '\0') + "SHA256 (a file) = " + sha256 + "\nMD5 (x) = " + md5 + "\r\n",
        std::string(1, '\0') + "\\" + sha256 + "  a\\nb\\\\c\n# comment\n\n",
        std::string(1, '\0') + "\\SHA1 (odd\\\\name(1)) = " + sha1 + "\nBLAKE2b-512 (b) = " +
            std::string(128, 'a') + "\n",
        std::string(1, '\x02') + md5 + "  by option\n",
    };
    t.tokens = {"  ", " *", "\\", "\\n", "\\\\", "(", ") = ", "SHA1 ", "SHA256 (", "MD5", "BLAKE2b-512",
                "BLAKE2s-256", "XXH128 ", "\r\n", "\n", "#", sha1, md5};
    t.max_bytes = 4096;
    return t;
}
