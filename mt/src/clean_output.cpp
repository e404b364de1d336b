// Flattens, unquotes and trims the model's answer.
#include "clean_output.h"

#include "ombrit/sidecar/unicode.h"

namespace ombrit::mt {
namespace {

constexpr std::string_view kEndOfTurn = "<end_of_turn>";

// Each "<end_of_turn>" becomes one blank, and the search resumes after the marker, so
// "a<end_of_turn>b" gives "a b" and two markers in a row give two blanks, which join_words later
// folds into one.
std::string replace_end_of_turn(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = raw.find(kEndOfTurn, pos)) != std::string_view::npos;) {
    out.append(raw, pos, hit - pos);
    out.push_back(' ');
    pos = hit + kEndOfTurn.size();
  }
  out.append(raw, pos);
  return out;
}

std::string join_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // in_gap is set by every White_Space code point, but a blank is written only when a word starts
  // after a gap and something is already in `out`. So "  a \n b " gives "a b", with no blank at
  // either end.
  bool in_gap = true;  // no blank before the first word
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(cp)) {
      in_gap = true;
      continue;
    }
    if (in_gap && !out.empty()) out.push_back(' ');
    in_gap = false;
    out.append(text, start, pos - start);
  }
  return out;
}

// Every leading and trailing '"' goes, not just one pair, while quotes inside stay. For example
// "\"\"Hi \"x\"\"" gives "Hi \"x". Text made only of quotes gives an empty view.
std::string_view strip_quotes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string clean_output(std::string_view raw) {
  const std::string flat = join_words(replace_end_of_turn(raw));
  // Quotes are stripped before the trim because removing them can uncover blanks. For example "\"
  // Hi \"" becomes " Hi " and then "Hi".
  return std::string(unicode::trim(strip_quotes(flat)));
}

}  // namespace ombrit::mt
