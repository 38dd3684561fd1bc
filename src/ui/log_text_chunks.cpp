/*
 * Walks a text by byte offsets kept in LogTextChunks, handing out one piece per call. A call finds
 * the current line's end afresh, then either cuts the next piece or moves on to the following
 * line.
 */
#include "ui/log_text_chunks.hpp"

namespace morva::ui {
namespace {

size_t utf8_char_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  // Stray continuation bytes and invalid lead bytes count as one character, so the cutter always
  // advances.
  return 1;
}

}  // namespace

std::optional<std::string> log_text_chunks_next(LogTextChunks& c) {
  const std::string& t = c.text_;
  for (;;) {
    if (!c.in_line_) {
      if (c.line_start_ >= t.size()) return std::nullopt;
      c.pos_ = c.line_start_;
      c.in_line_ = true;
    }
    size_t line_end = t.find('\n', c.line_start_);
    if (line_end == std::string::npos) line_end = t.size();
    size_t content_end = line_end;
    if (content_end > c.line_start_ && t[content_end - 1] == '\r') --content_end;
    // Also true at once for an empty line, which is how such lines yield no piece.
    if (c.pos_ >= content_end) {
      c.in_line_ = false;
      c.line_start_ = line_end + 1;
      continue;
    }
    size_t end = c.pos_;
    // A line of 400 ASCII characters gives pieces of 180, 180 and 40. The clamp keeps a truncated
    // sequence from running past the line's end.
    for (size_t n = 0; n < kLogChunkChars && end < content_end; ++n)
      end = std::min(content_end, end + utf8_char_len(static_cast<unsigned char>(t[end])));
    std::string piece = t.substr(c.pos_, end - c.pos_);
    c.pos_ = end;
    return piece;
  }
}

std::vector<std::string> log_text_chunks(const std::string& text) {
  LogTextChunks chunks(text);
  std::vector<std::string> out;
  while (auto p = log_text_chunks_next(chunks)) out.push_back(std::move(*p));
  return out;
}

}  // namespace morva::ui
