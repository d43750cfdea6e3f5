#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

// The text of a scene file, read from its stream in large blocks and handed out byte by byte,
// word by word or number by number, with the count of bytes consumed kept. Only a window of
// the file is held: what follows the current position (and the byte get returned last).
class SceneText {
  public:
    // Reads from file (not owned), from its current position.
    explicit SceneText(std::FILE* file);

    SceneText(const SceneText&) = delete;
    SceneText& operator=(const SceneText&) = delete;

    // The white space of the C locale, as isspace gives it.
    static bool isSpace(int c)
    {
        return c == ' ' || (c >= '\t' && c <= '\r'); // \t \n \v \f \r
    }

    // The next byte (as unsigned char), or EOF at the end of the file.
    int get()
    {
        if (cur_ == end_ && !fill(1)) return EOF;
        return static_cast<unsigned char>(*cur_++);
    }
    // Gives back the byte get returned last (nothing for EOF).
    void unget(int c)
    {
        if (c != EOF) --cur_;
    }
    // Bytes consumed so far.
    long position() const { return base_ + static_cast<long>(cur_ - buffer_.data()); }

    // Consumes prefix when the text goes on with it; says whether it did.
    bool skipPrefix(std::string_view prefix);

    // Consumes the white space at the current position.
    void skipSpace()
    {
        for (;;) {
            if (cur_ == end_ && !fill(1)) return;
            if (!isSpace(static_cast<unsigned char>(*cur_))) return;
            ++cur_;
        }
    }

    // Consumes the run of non-white-space bytes at the current position, but at most limit of
    // them, and returns it; valid until the next call. The run goes on when it is limit long
    // and the next byte is no white space.
    std::string_view word(std::size_t limit);

    // One conversion of fscanf's "%f" at the current position (no white space before it),
    // with exactly its result: false when it converts nothing; otherwise value and the bytes
    // it consumes. Plain decimal numbers ending before white space or the end of the file
    // take a fast path; every other form is handed to fscanf itself.
    bool readFloat(float& value);

  private:
    // Makes at least want bytes from the current position available, unless the file ends
    // first; false when not even one is.
    bool fill(std::size_t want);
    // fscanf("%f%n") on the bytes from the current position up to and including the first
    // white space (or the end of the file), which it cannot read past.
    bool readFloatThroughLibrary(float& value);

    std::FILE* file_;
    std::vector<char> buffer_;
    const char* cur_;
    const char* end_;
    long base_ = 0; // file offset of buffer_[0]
    bool at_end_ = false;
};
