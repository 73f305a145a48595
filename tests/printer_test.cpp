// printReverse as a unit: the real function from main.cpp, with std::cout
// captured so every byte it writes can be compared.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <iostream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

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

// A copy of text that ends where an unreadable page begins, so that a read
// past its end kills the test in every build, not only under a sanitizer.
class Guarded {
public:
    explicit Guarded(const std::string& text)
        : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
          // An anonymous mapping takes no descriptor: -1 is what mmap(2) asks for.
          // cppcheck-suppress invalidFunctionArg
          base_(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
          size_(text.size())
    {
        if (base_ == MAP_FAILED || text.size() > page_ || mprotect(bytes() + page_, page_, PROT_NONE) != 0) {
            throw std::runtime_error("cannot map a guarded page");
        }
        text.copy(data(), size_);
    }
    ~Guarded() { munmap(base_, 2 * page_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    char* data() { return bytes() + page_ - size_; }

private:
    char* bytes() { return static_cast<char*>(base_); }
    std::size_t page_;
    void* base_;
    std::size_t size_;
};

// Runs the printer on a guarded copy of text.
std::string print(const std::string& text, int x, int* flushes = nullptr)
{
    Guarded buffer(text);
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
    {.name = "later_bytes_do_not_change_the_output", .text = "abcXYZ", .x = 2, .expected = "c,b,a,"},
    // The text ends at the unreadable page: a read past index 2 faults.
    {.name = "bytes_past_start_index_are_never_read", .text = "abc", .x = 2, .expected = "c,b,a,"},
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
