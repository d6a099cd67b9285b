// The standalone driver of a parser fuzz target, for builds without
// libFuzzer: from the target's seeds, a fixed number of random mutations
// (bit flips, interesting bytes and little-endian integers, cut, copied and
// spliced ranges, the format's tokens), drawn from a seeded generator so
// that a run with the same seed tries the same inputs. Inputs worth
// building on (that the parser took: the entry returned 0, not -1) stay
// in a small pool. The input of a fault (a sanitizer
// report, a crash, a broken property) is written to the file that --crash
// names, so that it can be run again alone.
//
//   fuzz_NAME [--runs N] [--seed S] [--crash FILE] [--corpus DIR] [FILE...]
//
// With FILEs, runs those inputs only; with --corpus, writes the seeds into
// DIR (a start for libFuzzer) and ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "fuzz/fuzz_target.h"

namespace {

std::string crash_path = "fuzz-crash.bin";
// The input being tried, for the handlers of a fault.
const std::string* current = nullptr;

// Writes the current input to the crash file; only calls that a signal
// handler may make.
void save_current() {
    if (!current) return;
    const int fd = open(crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < current->size()) {
        const ssize_t n = write(fd, current->data() + done, current->size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void on_fault(int signal_number) {
    save_current();
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The entry's verdict: 0 for an input to build on, -1 for one the parser
// refused.
int run_one(const std::string& input) {
    current = &input;
    const int verdict = LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    current = nullptr;
    return verdict;
}

class Mutator {
public:
    Mutator(uint64_t seed, const FuzzTarget& target) : rng_(seed), target_(target) {}

    std::string mutate(const std::vector<std::string>& pool) {
        std::string s = pool[below(pool.size())];
        const size_t steps = below(4) ? 1 + below(2) : 3 + below(6);
        for (size_t i = 0; i < steps; ++i) step(s, pool);
        if (s.size() > target_.max_bytes) s.resize(target_.max_bytes);
        return s;
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

private:
    void step(std::string& s, const std::vector<std::string>& pool) {
        static const uint8_t bytes[] = {0, 1, 2, 0x7F, 0x80, 0xFE, 0xFF, '\n', '\r', ' ', '\t',
                                        '*', '(', ')', '=', '\\', '#', '0', '9', 'a', 'f', 'x', 'F'};
        static const uint64_t numbers[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x200, 0x1000, 0x7FFFFFFF,
                                           0x80000000, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF,
                                           0x8000000000000000, 0xFFFFFFFFFFFFFFFF,
                                           0x0080000000000001, 0x80000000000000};
        const size_t at = s.empty() ? 0 : below(s.size());
        switch (below(9)) {
            case 0:
                if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
                break;
            case 1:
                if (!s.empty()) s[at] = static_cast<char>(bytes[below(sizeof bytes)]);
                break;
            case 2:
                if (!s.empty()) s[at] = static_cast<char>(rng_());
                break;
            case 3:
            case 4: {
                // A field of 4 or 8 bytes, at a random or an aligned place.
                const size_t width = below(2) ? 8 : 4;
                size_t place = below(2) ? at : at / width * width;
                uint64_t v = below(4) ? numbers[below(sizeof numbers / sizeof numbers[0])] : rng_();
                if (below(4) == 0) v += below(3) - 1;
                for (size_t k = 0; k < width && place + k < s.size(); ++k)
                    s[place + k] = static_cast<char>(v >> (8 * k));
                break;
            }
            case 5:
                if (!s.empty()) s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 64)));
                break;
            case 6: {
                // A copy of a range of the input itself, at another place.
                if (s.empty()) break;
                const size_t from = below(s.size());
                const std::string piece = s.substr(from, 1 + below(64));
                s.insert(below(s.size() + 1), piece);
                break;
            }
            case 7: {
                // The head of this input with the tail of another.
                const std::string& other = pool[below(pool.size())];
                const size_t cut = below(other.size() + 1);
                s = s.substr(0, at) + other.substr(cut);
                break;
            }
            case 8:
                if (!target_.tokens.empty())
                    s.insert(below(s.size() + 1), target_.tokens[below(target_.tokens.size())]);
                break;
        }
    }

    std::mt19937_64 rng_;
    const FuzzTarget& target_;
};

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The sanitizers call this before they end the process on a report.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

[[noreturn]] void fuzz_fail(const char* what) {
    save_current();
    fprintf(stderr, "fuzz: %s (the input is in %s)\n", what, crash_path.c_str());
    fflush(stderr);
    _exit(3);
}

int main(int argc, char** argv) {
    uint64_t runs = 10000, seed = 1;
    const char* corpus = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && i + 1 < argc)
            seed = strtoull(argv[++i], nullptr, 10);
        else if (arg == "--crash" && i + 1 < argc)
            crash_path = argv[++i];
        else if (arg == "--corpus" && i + 1 < argc)
            corpus = argv[++i];
        else
            files.push_back(argv[i]);
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, on_fault);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);
    const FuzzTarget target = fuzz_target();
    if (corpus) {
        struct stat st;
        if (mkdir(corpus, 0755) != 0 && (stat(corpus, &st) != 0 || !S_ISDIR(st.st_mode))) {
            perror(corpus);
            return 2;
        }
        for (size_t i = 0; i < target.seeds.size(); ++i)
            std::ofstream(std::string(corpus) + "/seed-" + std::to_string(i), std::ios::binary)
                << target.seeds[i];
        return 0;
    }
    if (!files.empty()) {
        for (const char* f : files) run_one(read_all(f));
        return 0;
    }
    std::vector<std::string> pool = target.seeds;
    for (const std::string& s : target.seeds) run_one(s);
    Mutator mutator(seed, target);
    uint64_t bytes = 0;
    for (uint64_t n = 0; n < runs; ++n) {
        const std::string input = mutator.mutate(pool);
        bytes += input.size();
        const int verdict = run_one(input);
        // Some of the inputs the parser took stay to be mutated further; the
        // seeds always stay.
        if (verdict == 0 && mutator.below(4) == 0) {
            if (pool.size() < target.seeds.size() + 256)
                pool.push_back(input);
            else
                pool[target.seeds.size() + mutator.below(256)] = input;
        }
    }
    fprintf(stderr, "fuzz: %llu inputs (%llu bytes on average) from seed %llu, no fault\n",
            static_cast<unsigned long long>(runs),
            static_cast<unsigned long long>(runs ? bytes / runs : 0),
            static_cast<unsigned long long>(seed));
    return 0;
}
