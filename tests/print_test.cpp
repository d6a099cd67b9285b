// Console and error output: the exact error-line and duration formats, the
// stdout redirection, and wide_text on names that are not valid UTF-8.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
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
        wprintf(L"before ");
        fflush(stdout);
        redirect_stdout_to_stderr();
        wprintf(L"after\n");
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
        wprintf(L"[%ls]\n", wide_text("\xd1\x84\xff.img").c_str());
        return 0;
    });
    EXPECT_EQ(c.out, "[\xd1\x84\\xff.img]\n");
}
