// Console and error output: the exact error-line and duration formats, the
// stdout redirection, and wide_text on names that are not valid UTF-8.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <vector>
#include <string>

#include "platform/rk_print.h"
#include "tests/support/capture.h"
#include "tests/support/run_tarn.h"

namespace {

std::string error_line(const std::string& number, int error) {
    return "   ^ERROR: " + number + ", " + strerror(error) + "\n\n";
}

}  // namespace

TEST(PrintErrorReport, TextLineThenErrorLineOnTheRightStream) {
    struct Case {
        int error;
        const wchar_t* text;
        std::string expected;
    };
    const Case cases[] = {
        {2, L"open(/dev/sdz)", "open(/dev/sdz)\n" + error_line("2", 2)},
        {0, L"h_file->write()", "h_file->write()\n" + error_line("0", 0)},
        {-1, L"hFileOut.seek(rbLength, FILE_BEGIN)", "hFileOut.seek(rbLength, FILE_BEGIN)\n" + error_line("4294967295", -1)},
        {EIO, nullptr, error_line("5", EIO)},  // a null text prints only the error line
        {EIO, L"", "\n" + error_line("5", EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The exit status tells whether the reporter returned its argument.
        const Captured e = capture_child([&] { return print_format_stderr(c.error, c.text) == c.error ? 0 : 1; });
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.err, c.expected);
        EXPECT_EQ(e.out, "");
        const Captured i = capture_child([&] { return print_format_inline(c.error, c.text) == c.error ? 0 : 1; });
        EXPECT_EQ(i.status, 0);
        EXPECT_EQ(i.out, c.expected);
        EXPECT_EQ(i.err, "");
    }
}

TEST(PrintErrorReport, OneLineMessageHasNoSeparatorAndNoLineEnd) {
    const Captured c = capture_child([] { return print_format_message(EACCES, L"open: ") == EACCES ? 0 : 1; });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, std::string("13 open: ") + strerror(EACCES));
    EXPECT_EQ(c.err, "");
}

TEST(PrintDuration, ShortAndLongForms) {
    struct Case {
        uint64_t ms;
        std::string short_form;
        std::string long_form;
    };
    constexpr uint64_t hour = 3600000;
    const Case cases[] = {
        {0, " 0.0 ", " 0.000 s "},
        {1234, " 1.2 ", " 1.234 s "},
        {1999, " 1.9 ", " 1.999 s "},  // tenths are truncated
        {59999, "59.9 ", "59.999 s "},
        {60000, " 1:00.0 ", " 1:00.000 [mm:ss.ms]"},
        {61234, " 1:01.2 ", " 1:01.234 [mm:ss.ms]"},
        {3599999, "59:59.9 ", "59:59.999 [mm:ss.ms]"},
        {3600000, " 1:00:00.0 ", " 1:00:00.000 [hh:mm:ss.ms]"},
        {25 * hour + 61234, "25:01:01.2 ", "25:01:01.234 [hh:mm:ss.ms]"},
        // The hour count keeps 16 bits: 65536 hours print as none.
        {65536 * hour, " 0.0 ", " 0.000 s "},
        {65536 * hour + 61500, " 1:01.5 ", " 1:01.500 [mm:ss.ms]"},
        {65537 * hour + 61500, " 1:01:01.5 ", " 1:01:01.500 [hh:mm:ss.ms]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        // The exit status carries the returned character count.
        const Captured s = capture_child([&] { return print_time_short(c.ms); });
        EXPECT_EQ(s.out, c.short_form);
        EXPECT_EQ(s.status, static_cast<int>(c.short_form.size()));
        const Captured l = capture_child([&] { return print_time(c.ms); });
        EXPECT_EQ(l.out, c.long_form);
        EXPECT_EQ(l.status, static_cast<int>(c.long_form.size()));
    }
}

TEST(PrintRedirect, StandardOutputReachesStandardError) {
    const Captured c = capture_child([] {
        print_out(L"before ");
        redirect_stdout_to_stderr();
        print_out(L"after\n");
        return 0;
    });
    EXPECT_EQ(c.out, "before ");
    EXPECT_EQ(c.err, "after\n");
}

class PrintWideText : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = setlocale(LC_CTYPE, nullptr);
        if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "the C.UTF-8 locale is not installed";
    }
    void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

TEST_F(PrintWideText, DecodesTheLocaleAndEscapesBytesThatDoNotDecode) {
    struct Case {
        const char* narrow;
        std::wstring wide;
    };
    const Case cases[] = {
        {"disk.img", L"disk.img"},
        {"\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.img", L"\u0444\u0430\u0439\u043b.img"},  // a Cyrillic name
        {"a\xff" "b", L"a\\xffb"},
        {"\xff\xfe", L"\\xff\\xfe"},
        {"name\xd0", L"name\\xd0"},                 // a sequence cut short at the end
        {"\xd0\xd0\xb9z", L"\\xd0\u0439z"},        // a bad lead byte, then a valid pair
        {"\xe2\x82" "x", L"\\xe2\\x82x"},          // a three-byte sequence broken in the middle
        {"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(wide_text(c.narrow), c.wide);
    }
    EXPECT_EQ(wide_text(nullptr), L"");
}

TEST_F(PrintWideText, NameThatIsNotValidUtf8PrintsWhole) {
    // The child inherits the locale; the UTF-8 part comes out as it went in.
    const Captured c = capture_child([] {
        print_out(L"[%ls]\n", wide_text("\xd1\x84\xff.img").c_str());
        return 0;
    });
    EXPECT_EQ(c.out, "[\xd1\x84\\xff.img]\n");
}

// A console stream whose write fails is lost: later texts are not written to
// it, even when the descriptor would take them again, and the first error is
// kept. Time figures end the stream's output too, but are no lost result.
TEST(PrintConsoleLoss, FailedWriteEndsTheStreamAndKeepsTheError) {
    struct Case {
        const char* name;
        int stream;
        bool figure;  // the failing text is a time figure
        int lost;     // console_lost afterwards
    };
    const Case cases[] = {
        {"standard error", CONSOLE_ERR, false, ENOSPC},
        {"standard output", CONSOLE_OUT, false, ENOSPC},
        {"standard output, a time figure", CONSOLE_OUT, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string after = dir.file("after");
        const Captured r = capture_child([&] {
            const int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, c.stream) < 0) return 10;
            const int n = c.figure ? print_time_short(1234) : print_to(c.stream, L"lost line\n");
            if (n != -1) return 11;
            if (console_lost(c.stream) != c.lost) return 12;
            // The descriptor takes writes again; the stream stays lost.
            const int file = open(after.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0 || dup2(file, c.stream) < 0) return 13;
            if (print_to(c.stream, L"never written\n") != -1) return 14;
            return console_lost(c.stream) == (c.lost ? c.lost : ENOSPC) ? 0 : 15;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(after), "");
    }
}

// A standard stream closed at start is /dev/null afterwards (no later open
// takes its number) and counts as lost: a text for it is a lost result.
TEST(PrintConsoleLoss, StreamClosedAtStartIsHeldAndLost) {
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        const Captured r = capture_child([fd] {
            close(fd);
            console_start();
            if (!console_closed_at_start(fd)) return 10;
            for (int other : {0, 1, 2})
                if (other != fd && console_closed_at_start(other)) return 11;
            struct stat st, null_st;
            if (fstat(fd, &st) != 0 || stat("/dev/null", &null_st) != 0 || st.st_rdev != null_st.st_rdev)
                return 12;
            if (fd == 0) return 0;
            if (fd == 1 && (print_time_short(5) != -1 || console_lost(fd) != 0)) return 13;
            if (print_to(fd, L"digest\n") != -1) return 14;
            return console_lost(fd) == EBADF ? 0 : 15;
        });
        EXPECT_EQ(r.status, 0);
    }
}

// Wide text reaches the console in the locale's encoding, in one write.
TEST_F(PrintWideText, ConsoleTextIsConvertedToTheLocale) {
    const Captured c = capture_child([] {
        return print_err(L"%ls %d\n", L"\u0444\u0430\u0439\u043b", 7) == 7 ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb 7\n");
}

// Console output of the tool goes through the writers above only: a text
// printed through C stdio or iostreams would be queued apart from them and
// reach the console out of order (or, wide on a failing standard error,
// corrupt the C library's streams).
TEST(PrintConsoleSources, NoStdioOrStreamOutputInTheTool) {
    const std::regex stdio(R"((^|[^A-Za-z0-9_sv])(w?printf|fw?printf|fputws|fputs|puts|putchar|fputwc|putwchar|fwrite)\s*\(|std::(w?cout|w?cerr|w?clog)\b)");
    std::vector<std::string> found;
    for (const char* sub : {"app", "platform"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(TARN_SOURCE_DIR) + "/" + sub)) {
            const std::string text = read_file(entry.path().string());
            size_t line = 1, start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                const std::string l = text.substr(start, end - start);
                const size_t comment = l.find("//");
                if (std::regex_search(comment == std::string::npos ? l : l.substr(0, comment), stdio))
                    found.push_back(entry.path().filename().string() + ":" + std::to_string(line) + ": " + l);
                start = end + 1;
                ++line;
            }
        }
    }
    EXPECT_TRUE(found.empty()) << [&] {
        std::string all;
        for (const std::string& f : found) all += f + "\n";
        return all;
    }();
}
