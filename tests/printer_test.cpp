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
    {.name = "program_text_from_nine", .text = "abcdefghij\0"s, .x = 9, .expected = "j,i,h,g,f,e,d,c,b,a,"},
    {.name = "index_zero_writes_one_letter", .text = "abc", .x = 0, .expected = "a,"},
    {.name = "minus_one_writes_nothing", .text = "abc", .x = -1, .expected = ""},
    {.name = "large_negative_writes_nothing", .text = "abc", .x = INT_MIN, .expected = ""},
    {.name = "zero_byte_is_written_and_output_goes_on", .text = "a\0c"s, .x = 2, .expected = "c,\0,a,"s},
    {.name = "comma_in_text_is_written_like_a_letter", .text = "a,b", .x = 2, .expected = "b,,,a,"},
    {.name = "high_byte_is_written_unchanged", .text = "a\xff", .x = 1, .expected = "\xff,a,"},
    {.name = "bytes_past_start_index_are_not_read", .text = "abcXYZ", .x = 2, .expected = "c,b,a,"},
};

class PrintReverse : public testing::TestWithParam<Case> {};

TEST_P(PrintReverse, WritesExactBytes)
{
    EXPECT_EQ(print(GetParam().text, GetParam().x), GetParam().expected);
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
