// printReverse as a unit: the real function from main.cpp, with std::cout
// captured so every byte it writes can be compared.
#include <gtest/gtest.h>

#include <climits>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

void printReverse(char* str, int x);

namespace {

using namespace std::string_literals;

// Collects what is written to std::cout and counts flushes, since the
// printer must leave flushing to its caller.
class Capture : public std::stringbuf {
public:
    Capture() : saved_(std::cout.rdbuf(this)) {}
    ~Capture() override { std::cout.rdbuf(saved_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int flushes = 0;

protected:
    int sync() override
    {
        ++flushes;
        return std::stringbuf::sync();
    }

private:
    std::streambuf* saved_;
};

// Runs the printer on an exactly-sized copy of text, so a read outside
// the text is an out-of-bounds read that the sanitizer build reports.
std::string print(const std::string& text, int x, int* flushes = nullptr)
{
    std::vector<char> buffer(text.begin(), text.end());
    Capture capture;
    printReverse(buffer.data(), x);
    if (flushes != nullptr) {
        *flushes = capture.flushes;
    }
    return capture.str();
}

struct Case {
    const char* name;
    std::string text;
    int x;
    std::string expected;
};

const Case cases[] = {
    {"program_text_from_nine", "abcdefghij\0"s, 9, "j,i,h,g,f,e,d,c,b,a,"},
    {"index_zero_writes_one_letter", "abc", 0, "a,"},
    {"minus_one_writes_nothing", "abc", -1, ""},
    {"large_negative_writes_nothing", "abc", INT_MIN, ""},
    {"negative_index_on_empty_text", "", -1, ""},
    {"zero_byte_is_written_and_output_goes_on", "a\0c"s, 2, "c,\0,a,"s},
    {"comma_in_text_is_written_like_a_letter", "a,b", 2, "b,,,a,"},
    {"high_byte_is_written_unchanged", "a\xff", 1, "\xff,a,"},
    {"bytes_past_start_index_are_not_read", "abcXYZ", 2, "c,b,a,"},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class PrintReverse : public testing::TestWithParam<Case> {};

TEST_P(PrintReverse, WritesExactBytes)
{
    EXPECT_EQ(print(GetParam().text, GetParam().x), GetParam().expected);
}

TEST_P(PrintReverse, ReadsOnlyUpToStart)
{
    const Case& c = GetParam();
    if (c.x < 0) {
        EXPECT_EQ(print("", c.x), c.expected);
        return;
    }
    std::string changed = c.text;
    for (std::size_t i = static_cast<std::size_t>(c.x) + 1; i < changed.size(); ++i) {
        changed[i] = static_cast<char>(~changed[i]);
    }
    changed += "trailing";
    EXPECT_EQ(print(changed, c.x), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintReverse, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(PrintReverseStream, LeavesFlushingToTheCaller)
{
    int flushes = -1;
    EXPECT_EQ(print("abcdefghij", 9, &flushes), "j,i,h,g,f,e,d,c,b,a,");
    EXPECT_EQ(flushes, 0);
}

}  // namespace
