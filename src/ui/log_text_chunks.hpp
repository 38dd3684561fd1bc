// Cuts a report text into the pieces in which it is logged: lines (a line feed
// ends a line, a carriage return before it is dropped), empty lines skipped,
// each line in consecutive pieces of at most 180 characters (Unicode scalar
// values, not bytes).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morva::ui {

inline constexpr size_t kLogChunkChars = 180;

class LogTextChunks {
 public:
  explicit LogTextChunks(std::string text) : text_(std::move(text)) {}

 private:
  friend std::optional<std::string> log_text_chunks_next(LogTextChunks& chunks);
  std::string text_;
  size_t line_start_ = 0;  // start of the line being cut
  size_t pos_ = 0;         // next byte of that line to hand out
  bool in_line_ = false;
};

// The next piece, or nullopt after the last one.
std::optional<std::string> log_text_chunks_next(LogTextChunks& chunks);

// Every piece of a text, in order.
std::vector<std::string> log_text_chunks(const std::string& text);

}  // namespace morva::ui
