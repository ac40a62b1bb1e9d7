/*
 * Rewrites CUDA-only syntax in a source text into C++ that calls kelcuda::hostemu, copying the
 * text around it. The lexer first cuts the source into tokens without gaps and numbers each
 * preprocessor directive as a region, so that brackets and names can be matched within one region.
 * The translator then walks the tokens once; its handlers record byte-range edits or diagnostics
 * with a line. Macro definitions and line markers must be collected before that walk, which relies
 * on both. At the end the edits are spliced into the text in source order, and replaced launches
 * and shared declarations bring their line breaks along.
 */
#include "cu_translate.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace duverovo3 {
namespace cutr {
namespace {

// A punct is always a single character, so <<< arrives as three tokens and A<B>> closes with two;
// the translator puts them together itself. A splice is a backslash with its newline, and header
// is the <...> of an include.
enum class kind { space, newline, splice, comment, string, chr, ident, number, punct, header };

// The range [begin, end) holds byte offsets into the source. Each token begins where the one
// before it ended, blanks and comments included, so neighbours in the vector are neighbours in the
// text.
struct token {
  kind k;
  std::size_t begin, end;
  int line;    // physical line of the first character, from 1
  int region;  // 0: code; otherwise the directive line it belongs to
};

// The cast matters for bytes above 127: where char is signed they are negative, and passing such a
// value to isalpha is undefined.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Knows only as much C++ as is needed to keep comments, literals and header names in one piece, so
// that a <<< inside them is never seen as punctuation. It keeps a reference to the text, which
// must outlive it.
class lexer {
 public:
  explicit lexer(const std::string& s) : s_(s) {}

  std::vector<token> run() {
    std::vector<token> out;
    int line = 1, region = 0, next_region = 1;
    // line_start holds until the first token that is not a blank, comment or splice.
    // directive_head holds from the # to the directive's name. include_directive makes a < open a
    // header name.
    bool line_start = true, in_directive = false, directive_head = false, include_directive = false;
    std::size_t i = 0;
    while (i < s_.size()) {
      const std::size_t b = i;
      const char c = s_[i];
      kind k;
      if (c == '\n') {
        k = kind::newline;
        ++i;
      } else if (c == '\\' && next_is_newline(i + 1)) {
        // A splice is a token apart from newline, so it neither ends a directive nor starts a line
        // on which # could open one.
        k = kind::splice;
        i = skip_newline(i + 1);
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        k = kind::space;
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\r' || s_[i] == '\f' || s_[i] == '\v')) ++i;
      } else if (c == '/' && at(i + 1) == '/') {
        k = kind::comment;
        // A line comment ends at a newline that is not spliced.
        while (i < s_.size() && s_[i] != '\n') i += (s_[i] == '\\' && next_is_newline(i + 1)) ? 2 : 1;
        if (i > s_.size()) i = s_.size();
      } else if (c == '/' && at(i + 1) == '*') {
        k = kind::comment;
        const std::size_t e = s_.find("*/", i + 2);
        i = e == std::string::npos ? s_.size() : e + 2;
      } else if (include_directive && c == '<') {
        // Without a > on the same line the token stops before the newline, so that the newline can
        // still end the directive.
        k = kind::header;
        const std::size_t e = s_.find_first_of(">\n", i + 1);
        i = (e == std::string::npos || s_[e] == '\n') ? (e == std::string::npos ? s_.size() : e) : e + 1;
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && std::isdigit(static_cast<unsigned char>(at(i + 1))))) {
        k = kind::number;
        // Numbers are tried before identifiers and quotes, so the separators in 1'000'000 cannot
        // open a character literal.
        i = number_end(i);
      } else if (ident_start(c)) {
        std::size_t e = i;
        while (e < s_.size() && ident_char(s_[e])) ++e;
        const std::string id = s_.substr(i, e - i);
        const char q = at(e);
        // Raw strings need their own end search, because quotes, backslashes and newlines inside
        // them are plain text. Any other identifier before a quote ends there, and the literal
        // becomes the next token.
        if (q == '"' && (id == "R" || id == "u8R" || id == "uR" || id == "UR" || id == "LR")) {
          k = kind::string;
          i = raw_string_end(e);
        } else if ((q == '"' || q == '\'') && (id == "u8" || id == "u" || id == "U" || id == "L")) {
          k = q == '"' ? kind::string : kind::chr;
          i = quoted_end(e, q);
        } else {
          k = kind::ident;
          i = e;
        }
      } else if (c == '"' || c == '\'') {
        k = c == '"' ? kind::string : kind::chr;
        i = quoted_end(i, c);
      } else {
        k = kind::punct;
        ++i;
      }
      // Directives: a # first on a line opens one, an unspliced newline
      // ends it.
      if (k == kind::punct && c == '#' && line_start && !in_directive) {
        in_directive = true;
        directive_head = true;
        region = next_region++;
      } else if (k == kind::ident && directive_head) {
        directive_head = false;
        include_directive = s_.compare(b, i - b, "include") == 0 || s_.compare(b, i - b, "include_next") == 0 ||
                            s_.compare(b, i - b, "import") == 0;
      }
      if (k == kind::newline && in_directive) {
        in_directive = false;
        include_directive = false;
        directive_head = false;
        // The newline that ends a directive still carries the directive's region. next_sig,
        // prev_sig and the bracket searches rely on it to stop at the end of a macro body.
        out.push_back({k, b, i, line, region});
        region = 0;
      } else {
        out.push_back({k, b, i, line, region});
      }
      if (k == kind::newline) {
        line_start = true;
      } else if (k != kind::space && k != kind::comment && k != kind::splice) {
        line_start = false;
        // In a line marker such as # 5 "main.cu" the number comes first, and no later word may
        // then count as the directive's name. A punct must not clear the flag, because the # that
        // has just set it is one.
        if (k != kind::ident && k != kind::punct) directive_head = false;
      }
      // Counted after the token was stored, so its line is that of its first character even when a
      // block comment or raw string spans several lines.
      for (std::size_t p = b; p < i; ++p)
        if (s_[p] == '\n') ++line;
    }
    return out;
  }

 private:
  // Returns a null character past the end, so the lookaheads need no bounds checks of their own.
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool next_is_newline(std::size_t i) const { return at(i) == '\n' || (at(i) == '\r' && at(i + 1) == '\n'); }
  std::size_t skip_newline(std::size_t i) const { return at(i) == '\r' ? i + 2 : i + 1; }

  // In 0x1.8p-3 the p and the minus are taken together, so the number does not break off at the
  // sign. A quote is taken only when an identifier character follows it.
  std::size_t number_end(std::size_t i) const {
    // A pp-number: digit separators and exponent signs included.
    ++i;
    while (i < s_.size()) {
      const char c = s_[i];
      if ((c == 'e' || c == 'E' || c == 'p' || c == 'P') && (at(i + 1) == '+' || at(i + 1) == '-')) {
        i += 2;
      } else if (c == '\'' && ident_char(at(i + 1))) {
        i += 2;
      } else if (ident_char(c) || c == '.') {
        ++i;
      } else {
        break;
      }
    }
    return i;
  }

  // Takes the index of the opening quote and returns the index behind the closing one. An
  // unescaped newline ends the search as well, so a lone apostrophe, as in the text of an #error,
  // cannot swallow the lines after it. A backslash skips two characters, which can step past the
  // end of the text; hence the min.
  std::size_t quoted_end(std::size_t i, char q) const {
    ++i;
    while (i < s_.size() && s_[i] != q && s_[i] != '\n') i += s_[i] == '\\' ? 2 : 1;
    return i < s_.size() && s_[i] == q ? i + 1 : std::min(i, s_.size());
  }

  std::size_t raw_string_end(std::size_t quote) const {
    const std::size_t open = s_.find('(', quote + 1);
    if (open == std::string::npos) return s_.size();
    // For R"x(...)x" the closer is )x", so a )" inside the string does not end it. A raw string
    // without its closer takes the rest of the text.
    const std::string close = ")" + s_.substr(quote + 1, open - quote - 1) + "\"";
    const std::size_t e = s_.find(close, open + 1);
    return e == std::string::npos ? s_.size() : e + close.size();
  }

  const std::string& s_;
};

// Replaces the bytes [begin, end) by text. The edits have to be in ascending order and must not
// overlap, since run() copies the gaps between them in one pass.
struct edit {
  std::size_t begin, end;
  std::string text;
};

// outer is a namespace or an extern "C" block, type a class, struct, union or enum body, and block
// any other brace. A declaration counts as inside a function once any enclosing brace is a block,
// so a member function's body counts although it sits in a type.
enum class scope { outer, type, block };

class translator {
 public:
  translator(const std::string& s, const options& opt) : s_(s), opt_(opt), t_(lexer(s).run()) {}

  // Meant to be called once per translator, since the edits stay in place and the errors are moved
  // out.
  result run() {
    result r;
    find_defines();
    read_line_markers();
    std::vector<scope> scopes;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const token& tk = t_[i];
      const bool in_define = tk.region != 0 && is_define(tk.region);
      // Of the directives only #define bodies are looked into. Their braces do not touch the scope
      // stack, as a macro body need not be balanced.
      if (tk.region != 0 && !in_define) continue;
      if (is_punct(i, '{') && tk.region == 0) {
        scopes.push_back(classify_brace(i));
      } else if (is_punct(i, '}') && tk.region == 0) {
        if (!scopes.empty()) scopes.pop_back();
      } else if (opt_.launches && launch_open(i)) {
        // A handler returns the last token it dealt with, and the loop's increment moves on from
        // there.
        i = launch(i, in_define);
      } else if (opt_.launches && tk.k == kind::ident && text(i) == "extern") {
        // In a macro body the place of use is unknown, so the declaration is treated as one
        // outside a function.
        const bool block = !in_define && std::find(scopes.begin(), scopes.end(), scope::block) != scopes.end();
        i = shared_decl(i, block, in_define);
      } else if (opt_.static_shared && !opt_.preprocessed && !in_define && tk.k == kind::ident &&
                 text(i) == "__shared__" && std::find(scopes.begin(), scopes.end(), scope::block) != scopes.end()) {
        i = static_shared_decl(i);
      } else if (opt_.static_shared && !opt_.preprocessed && tk.k == kind::ident &&
                 (text(i) == "cudaLaunchCooperativeKernel" || text(i) == "cudaLaunchKernel")) {
        kernel_cast(i);
      }
    }
    std::string out;
    if (opt_.prelude && !opt_.preprocessed)
      out += "#include <cuda_runtime.h>\n#line 1 \"" + escaped(opt_.file_name) + "\"\n";
    std::size_t pos = 0;
    for (const edit& e : edits_) {
      out.append(s_, pos, e.begin - pos);
      out += e.text;
      pos = e.end;
    }
    out.append(s_, pos, std::string::npos);
    r.text = std::move(out);
    r.errors = std::move(errors_);
    return r;
  }

 private:
  std::string text(std::size_t i) const { return s_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
  // Also bounds-checks i, so a search result of npos can be passed in directly and simply does not
  // match.
  bool is_punct(std::size_t i, char c) const { return i < t_.size() && t_[i].k == kind::punct && s_[t_[i].begin] == c; }
  bool adjacent(std::size_t i, std::size_t j) const { return j < t_.size() && t_[i].end == t_[j].begin; }
  bool skippable(std::size_t i, int region) const {
    const token& t = t_[i];
    // Makes a search in code step over a whole directive, so a launch whose arguments are
    // interrupted by an #ifdef line is still read to its end.
    if (t.region != region) return true;  // a directive inside code
    return t.k == kind::space || t.k == kind::comment || t.k == kind::splice || (t.k == kind::newline && region == 0);
  }
  // Next/previous significant token of the same region, or npos.
  std::size_t next_sig(std::size_t i, int region) const {
    for (++i; i < t_.size(); ++i) {
      // For a directive the search ends at its own newline; in code, region 0, a newline is just a
      // blank.
      if (t_[i].region == region && t_[i].k == kind::newline && region != 0) return npos;
      if (!skippable(i, region)) return i;
    }
    return npos;
  }
  std::size_t prev_sig(std::size_t i, int region) const {
    while (i-- > 0) {
      if (t_[i].region == region && t_[i].k == kind::newline && region != 0) return npos;
      if (region != 0 && t_[i].region != region) return npos;
      if (!skippable(i, region)) return i;
    }
    return npos;
  }

  bool is_define(int region) const { return region < static_cast<int>(defines_.size()) && defines_[region]; }

  // Fills defines_, indexed by region number. The inner loop leaps to the end of the directive, so
  // that a later # in the body, such as a stringizing one, does not replace the answer.
  void find_defines() {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const int region = t_[i].region;
      if (region == 0 || !is_punct(i, '#')) continue;
      if (static_cast<int>(defines_.size()) <= region) defines_.resize(region + 1, false);
      const std::size_t j = next_sig(i, region);
      defines_[region] = j != npos && t_[j].k == kind::ident && text(j) == "define";
      while (i + 1 < t_.size() && t_[i + 1].region == region) ++i;
    }
  }

  void read_line_markers() {
    if (!opt_.preprocessed) return;
    // # 12 "file" flags: the next line is line 12 of file.
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].region == 0 || !is_punct(i, '#')) continue;
      const int region = t_[i].region;
      std::size_t j = next_sig(i, region);
      if (j != npos && t_[j].k == kind::ident && text(j) == "line") j = next_sig(j, region);
      if (j == npos || t_[j].k != kind::number) continue;
      const std::size_t f = next_sig(j, region);
      marker m{t_[i].line + 1, std::atoi(text(j).c_str()), opt_.file_name};
      if (f != npos && t_[f].k == kind::string) m.file = unquoted(text(f));
      markers_.push_back(m);
      while (i + 1 < t_.size() && t_[i + 1].region == region) ++i;
    }
  }

  void error(std::size_t i, const std::string& msg) {
    diagnostic d{opt_.file_name, t_[i].line, msg};
    for (const marker& m : markers_) {
      if (m.physical > t_[i].line) break;
      d.file = m.file;
      d.line = m.logical + (t_[i].line - m.physical);
    }
    errors_.push_back(d);
  }

  scope classify_brace(std::size_t i) const {
    // The head of the construct the brace opens: back to ; { or }.
    bool type = false, outer = false;
    const std::size_t before = prev_sig(i, 0);
    std::size_t j = i, first = npos;
    while ((j = prev_sig(j, 0)) != npos) {
      if (is_punct(j, ';') || is_punct(j, '{') || is_punct(j, '}')) break;
      if (is_punct(j, ')')) {
        // Parenthesised groups are jumped over, because the semicolons in a for header would
        // otherwise end the walk too early, and a struct in a parameter list would look like a
        // type definition.
        j = match_back(j, '(', ')');
        if (j == npos) break;
        continue;
      }
      first = j;
      if (t_[j].k == kind::ident) {
        const std::string w = text(j);
        if (w == "namespace") outer = true;
        if (w == "struct" || w == "class" || w == "union" || w == "enum") type = true;
      }
    }
    if (first != npos && text(first) == "extern") {
      const std::size_t n = next_sig(first, 0);
      if (n != npos && t_[n].k == kind::string) outer = true;
    }
    if (outer) return scope::outer;
    // In struct S make() { the word struct only belongs to the return type; the ) directly before
    // the brace shows that a function body opens.
    if (type && (before == npos || !is_punct(before, ')'))) return scope::type;
    return scope::block;
  }

  std::size_t match_back(std::size_t close, char open_c, char close_c) const {
    int depth = 0;
    const int region = t_[close].region;
    // Starts at close itself, which brings depth to 1; the opener that returns it to 0 is the
    // match. Tokens of other regions are ignored, and npos means no match.
    for (std::size_t j = close + 1; j-- > 0;) {
      if (t_[j].region != region) continue;
      if (region != 0 && t_[j].k == kind::newline) return npos;
      if (is_punct(j, close_c)) ++depth;
      if (is_punct(j, open_c) && --depth == 0) return j;
    }
    return npos;
  }

  // <<< that opens a launch: three adjacent '<', not after another '<' and
  // not the name operator<< followed by a template argument list.
  bool launch_open(std::size_t i) const {
    if (!is_punct(i, '<') || !adjacent(i, i + 1) || !is_punct(i + 1, '<') || !adjacent(i + 1, i + 2) ||
        !is_punct(i + 2, '<'))
      return false;
    if (i > 0 && is_punct(i - 1, '<') && adjacent(i - 1, i)) return false;
    const std::size_t p = prev_sig(i, t_[i].region);
    return !(p != npos && t_[p].k == kind::ident && text(p) == "operator");
  }

  bool launch_close(std::size_t i) const {
    return is_punct(i, '>') && adjacent(i, i + 1) && is_punct(i + 1, '>') && adjacent(i + 1, i + 2) &&
           is_punct(i + 2, '>');
  }

  // The first token of the kernel expression that ends at last.
  std::size_t kernel_start(std::size_t last) const {
    const int region = t_[last].region;
    std::size_t j = last;
    // Each round takes one component of a qualified name, from right to left. For ::ns::S<int>::k
    // the rounds find k, then S by way of its <int>, then ns; with no name before the leading ::,
    // the index of its first colon is returned.
    for (;;) {
      std::size_t start;
      if (is_punct(j, ')')) {
        start = match_back(j, '(', ')');
      } else if (is_punct(j, '>')) {
        // A template argument list: back to its '<', over parentheses.
        int depth = 0;
        start = npos;
        for (std::size_t k = j + 1; k-- > 0;) {
          if (t_[k].region != region) continue;
          if (region != 0 && t_[k].k == kind::newline) break;
          // Leaps over parentheses, so that the > in k<pair<int, int>, (3 > 2)> is not counted as
          // a bracket.
          if (is_punct(k, ')')) {
            k = match_back(k, '(', ')');
            if (k == npos) break;
            continue;
          }
          if (is_punct(k, ';') || is_punct(k, '{') || is_punct(k, '}')) break;
          if (is_punct(k, '>')) ++depth;
          if (is_punct(k, '<') && --depth == 0) {
            start = prev_sig(k, region);
            break;
          }
        }
        if (start != npos && t_[start].k != kind::ident) start = npos;
      } else if (t_[j].k == kind::ident) {
        start = j;
      } else {
        start = npos;
      }
      if (start == npos) return npos;
      // Qualified names: ns::k, ::k, S<int>::k.
      const std::size_t c2 = prev_sig(start, region);
      if (c2 != npos && is_punct(c2, ':') && c2 > 0 && is_punct(c2 - 1, ':') && adjacent(c2 - 1, c2)) {
        const std::size_t q = prev_sig(c2 - 1, region);
        if (q != npos && (t_[q].k == kind::ident || is_punct(q, '>'))) {
          j = q;
          continue;
        }
        return c2 - 1;
      }
      return start;
    }
  }

  // Text of tokens [b, e) on one line: comments dropped, line breaks and
  // runs of blanks as one space.
  std::string flat(std::size_t b, std::size_t e) const {
    std::string out;
    for (std::size_t i = b; i < e; ++i) {
      const kind k = t_[i].k;
      if (k == kind::space || k == kind::newline || k == kind::splice || k == kind::comment ||
          t_[i].region != t_[b].region) {
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += text(i);
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  // The line breaks inside [b, e), to keep the following lines in place.
  std::string breaks(std::size_t b, std::size_t e) const {
    std::string out;
    for (std::size_t i = b; i < e; ++i) {
      if (t_[i].k == kind::newline) out += "\n";
      // Written back with its backslash, as a bare newline would end the macro. Line breaks within
      // a comment in a directive get one for the same reason.
      if (t_[i].k == kind::splice) out += "\\\n";
      if (t_[i].k == kind::comment)
        for (std::size_t p = t_[i].begin; p < t_[i].end; ++p)
          if (s_[p] == '\n') out += t_[i].region != 0 ? "\\\n" : "\n";
    }
    return out;
  }

  // Replaces everything from the kernel's first token to the closing parenthesis by a launch_named
  // call with the configuration, the kernel's name, a lambda that calls it, a key lambda and the
  // arguments. On an error nothing is edited, and the index returned lies behind the brackets
  // already read, so they are not examined as another launch.
  std::size_t launch(std::size_t open, bool in_define) {
    const int region = t_[open].region;
    const std::size_t last = prev_sig(open, region);
    const std::size_t start = last == npos ? npos : kernel_start(last);
    if (start == npos) {
      error(open, "expected a kernel name before '<<<'");
      return open + 2;
    }
    // The configuration, up to the >>> outside brackets.
    int depth = 0;
    std::size_t close = npos;
    for (std::size_t j = open + 3; j < t_.size(); ++j) {
      if (t_[j].region != region) continue;
      if (region != 0 && t_[j].k == kind::newline) break;
      if (depth == 0 && launch_close(j)) {
        close = j;
        break;
      }
      // A second <<< outside brackets before any >>> means that this launch was never closed; the
      // same goes for a stray closing bracket or a semicolon below.
      if (depth == 0 && launch_open(j)) break;
      if (is_punct(j, '(') || is_punct(j, '[') || is_punct(j, '{')) ++depth;
      if (is_punct(j, ')') || is_punct(j, ']') || is_punct(j, '}')) {
        if (--depth < 0) break;
      }
      if (depth == 0 && is_punct(j, ';')) break;
    }
    if (close == npos) {
      error(open, "'<<<' without a matching '>>>'");
      return open + 2;
    }
    if (next_sig(open + 2, region) == close) {
      error(open, "empty launch configuration '<<<>>>'");
      return close + 2;
    }
    const std::size_t lp = next_sig(close + 2, region);
    if (lp == npos || !is_punct(lp, '(')) {
      error(close, "expected '(' and the kernel's arguments after '>>>'");
      return close + 2;
    }
    // The arguments, split at the commas outside brackets.
    std::vector<std::pair<std::size_t, std::size_t>> args;  // [first, last] significant tokens
    std::size_t rp = npos, arg_first = npos, arg_last = npos;
    depth = 0;
    for (std::size_t j = lp + 1; j < t_.size(); ++j) {
      if (t_[j].region != region) continue;
      if (region != 0 && t_[j].k == kind::newline) break;
      if (skippable(j, region)) continue;
      if (depth == 0 && (is_punct(j, ')') || is_punct(j, ','))) {
        // With k<<<1, 1>>>() the list stays empty, so no comma is added before the closing
        // parenthesis later. An empty place next to a comma is kept as a pair of npos, which keeps
        // the argument positions in step.
        if (arg_first != npos)
          args.emplace_back(arg_first, arg_last);
        else if (is_punct(j, ',') || !args.empty())
          args.emplace_back(npos, npos);
        arg_first = npos;
        if (is_punct(j, ')')) {
          rp = j;
          break;
        }
        continue;
      }
      if (is_punct(j, '(') || is_punct(j, '[') || is_punct(j, '{')) ++depth;
      if (is_punct(j, ')') || is_punct(j, ']') || is_punct(j, '}')) --depth;
      if (arg_first == npos) arg_first = j;
      arg_last = j;
    }
    if (rp == npos) {
      error(lp, "the kernel's argument list after '>>>' is not closed");
      return close + 2;
    }

    const std::string kernel = flat(start, last + 1);
    std::string name = "\"" + escaped(kernel) + "\"";
    // Inside a macro the text would name the parameter; #kern lets the preprocessor insert the
    // kernel given at each use. Only a kernel written as a single token can be stringized this
    // way.
    if (in_define && start == last && macro_param(region, kernel)) name = "#" + kernel;

    // Arguments written as a null pointer constant are passed as written.
    std::vector<bool> null_arg(args.size(), false);
    bool any_null = false;
    for (std::size_t a = 0; a < args.size(); ++a) {
      // Only a single token qualifies. Passed through auto&&, a 0 would become an int and no
      // longer convert to a pointer, so it has to appear literally in the call; in a + 0 it is
      // part of a value.
      if (args[a].first == npos || args[a].first != args[a].second) continue;
      const std::string w = text(args[a].first);
      if (w == "0" || w == "NULL" || w == "nullptr" || w == "__null") null_arg[a] = any_null = true;
    }
    std::string call = "[&](";
    std::string body;
    if (!any_null) {
      call += "auto&&... kelcu_a_) { " + kernel + "(kelcu_a_...); }";
    } else {
      // For k(p, 0) this gives [&](auto&& kelcu_a0_, auto&&) { k(kelcu_a0_, 0); }. The unnamed
      // parameter stays in the list, because a null_slot{} is passed in that position.
      for (std::size_t a = 0; a < args.size(); ++a) {
        const std::string p = "kelcu_a" + std::to_string(a) + "_";
        call += std::string(a ? ", " : "") + (null_arg[a] ? "auto&&" : "auto&& " + p);
        body += std::string(a ? ", " : "") + (null_arg[a] ? text(args[a].first) : p);
      }
      call += ") { " + kernel + "(" + body + "); }";
    }
    const std::string key_expr =
        "::kelcuda::hostemu::detail::kernel_key(::kelcuda::hostemu::detail::key_rank<1>{}, kelcu_t_, " + kernel + ")";
    // The expression is repeated in the trailing return type so that, where it is invalid for a
    // given kelcu_t_, the lambda drops out of overload resolution and no hard error arises in its
    // body.
    const std::string key = "[&](auto kelcu_t_) -> decltype(" + key_expr + ") { return " + key_expr + "; }";

    std::string out = "::kelcuda::hostemu::launch_named(::kelcuda::hostemu::launch_config(";
    out += s_.substr(t_[open + 2].end, t_[close].begin - t_[open + 2].end);
    out += "), " + name + ", " + call + ", " + key;
    if (!args.empty()) out += ", ";
    // The argument text as written, null constants replaced by a slot.
    std::size_t pos = t_[lp].end;
    for (std::size_t a = 0; a < args.size(); ++a) {
      if (!null_arg[a]) continue;
      out += s_.substr(pos, t_[args[a].first].begin - pos) + "::kelcuda::hostemu::null_slot{}";
      pos = t_[args[a].first].end;
    }
    out += s_.substr(pos, t_[rp].begin - pos) + ")";
    // The configuration and the arguments were copied with their line breaks. Those inside the
    // kernel expression and between >>> and the parenthesis would be lost, so they are added at
    // the end.
    out += breaks(start, open) + breaks(close, lp);
    // The edit begins at the kernel's name, which the walk has already passed, and not at the <<<.
    edits_.push_back({t_[start].begin, t_[rp].end, out});
    drop_edits_after(t_[start].begin);
    return rp;
  }

  // A launch that began before an earlier edit replaces it (cannot happen
  // for well-formed code; kept so edits never overlap).
  void drop_edits_after(std::size_t begin) {
    if (edits_.size() < 2) return;
    edit e = edits_.back();
    edits_.pop_back();
    while (!edits_.empty() && edits_.back().end > begin) edits_.pop_back();
    edits_.push_back(e);
  }

  bool macro_param(int region, const std::string& name) const {
    // #define NAME( params ) body
    std::size_t i = 0;
    while (i < t_.size() && t_[i].region != region) ++i;
    std::size_t d = next_sig(i, region);                     // define
    std::size_t n = d == npos ? npos : next_sig(d, region);  // the macro's name
    // The parenthesis must be the very next token: with a blank in between, as in #define N (x),
    // the macro has no parameters.
    if (n == npos || !adjacent(n, n + 1) || !is_punct(n + 1, '(')) return false;
    for (std::size_t j = n + 2; j < t_.size() && t_[j].region == region && !is_punct(j, ')'); ++j)
      if (t_[j].k == kind::ident && text(j) == name) return true;
    return false;
  }

  // extern __shared__ T name[]; (thread_local for __shared__ after the
  // preprocessor), with alignment attributes anywhere.
  std::size_t shared_decl(std::size_t ext, bool block, bool in_define) {
    const int region = t_[ext].region;
    const std::size_t sh = next_sig(ext, region);
    // Returning ext unchanged lets the walk go on with the next token, so ordinary extern
    // declarations are left alone.
    if (sh == npos || t_[sh].k != kind::ident) return ext;
    const std::string w = text(sh);
    if (!(w == "__shared__" || (opt_.preprocessed && w == "thread_local"))) return ext;
    std::vector<std::size_t> toks;  // significant tokens up to ';', attributes left out
    std::size_t semi = npos, last = sh;
    for (std::size_t j = next_sig(sh, region); j != npos; last = j, j = next_sig(j, region)) {
      if (is_punct(j, ';')) {
        semi = j;
        break;
      }
      if (t_[j].k == kind::ident &&
          (text(j) == "__align__" || text(j) == "__attribute__" || text(j) == "alignas" || text(j) == "__declspec")) {
        const std::size_t lp = next_sig(j, region);
        if (lp == npos || !is_punct(lp, '(')) break;
        int depth = 0;
        std::size_t k = lp;
        for (; k < t_.size(); ++k) {
          if (is_punct(k, '(')) ++depth;
          if (is_punct(k, ')') && --depth == 0) break;
        }
        j = k;
        continue;
      }
      toks.push_back(j);
    }
    // A declaration with a bound (extern __shared__ T a[16]) is static
    // shared memory; only unbounded arrays are the dynamic part.
    // In a macro body the declaration may end with the body (its ';'
    // follows the macro's use).
    bool has_semi = semi != npos;
    if (!has_semi) {
      // last is the final token of the macro body here and stands in for the missing semicolon. In
      // plain code a declaration without one is left as it is.
      if (!in_define || last == sh) return ext;
      semi = last;
    }
    std::vector<std::string> names;
    std::size_t type_end = npos;  // index into toks
    std::size_t k = toks.size();
    // From the end: name [ ] (, name [ ])*
    while (k >= 3 && t_[toks[k - 3]].k == kind::ident && is_punct(toks[k - 2], '[') && is_punct(toks[k - 1], ']')) {
      // For float g[], h[] the loop takes h, steps over the comma, takes g and stops with type_end
      // at 1, which leaves float as the type. The names come out backwards and are reversed below.
      names.push_back(text(toks[k - 3]));
      k -= 3;
      if (k >= 1 && is_punct(toks[k - 1], ',')) {
        --k;
        continue;
      }
      type_end = k;
      break;
    }
    if (names.empty() || type_end == npos || type_end == 0) {
      bool bounded = false;
      for (std::size_t j : toks)
        if (is_punct(j, '[') && !is_punct(next_sig(j, region), ']')) bounded = true;
      // After the preprocessor thread_local may also be the host's own
      // (an extern thread_local variable of a library): left alone.
      if (!bounded && w == "__shared__")
        error(ext, "cannot translate this extern __shared__ declaration (expected 'extern __shared__ T name[];')");
      return semi;
    }
    std::reverse(names.begin(), names.end());
    std::string type;
    for (std::size_t j = 0; j < type_end; ++j) {
      if (j > 0 && t_[toks[j]].begin != t_[toks[j - 1]].end) type += ' ';
      type += text(toks[j]);
    }
    std::string out;
    for (const std::string& n : names) {
      if (!out.empty()) out += ' ';
      // A static object would do inside a function too, but only the reference keeps the array
      // type that the body was written for.
      if (block && !in_define)
        out += type + " (&" + n + ")[] = ::kelcuda::hostemu::dynamic_shared_as<" + type + ">();";
      else
        out += "static ::kelcuda::hostemu::dynamic_shared_array<" + type + "> " + n + ";";
    }
    // The macro's user writes the semicolon, so the last one generated must go.
    if (!has_semi) out.pop_back();
    out += breaks(ext, semi);
    edits_.push_back({t_[ext].begin, t_[semi].end, out});
    return semi;
  }

  // cudaLaunchKernel((void*)k, ...) and cudaLaunchCooperativeKernel((void*)k,
  // ...): the emulation needs the kernel's parameter types, so a C-style
  // cast to void* (const or not) of the first argument is dropped.
  void kernel_cast(std::size_t name) {
    // Nothing is recorded until the whole cast has matched, so a cast to another type, such as
    // (fn_t)k, stays as written.
    const int region = t_[name].region;
    const std::size_t call = next_sig(name, region);
    if (call == npos || !is_punct(call, '(')) return;
    const std::size_t lp = next_sig(call, region);
    if (lp == npos || !is_punct(lp, '(')) return;
    std::size_t j = next_sig(lp, region);
    if (j != npos && t_[j].k == kind::ident && text(j) == "const") j = next_sig(j, region);
    if (j == npos || t_[j].k != kind::ident || text(j) != "void") return;
    const std::size_t star = next_sig(j, region);
    if (star == npos || !is_punct(star, '*')) return;
    const std::size_t rp = next_sig(star, region);
    if (rp == npos || !is_punct(rp, ')')) return;
    edits_.push_back({t_[lp].begin, t_[rp].end, ""});
  }

  // A block-scope __shared__ declaration, [static] [volatile] __shared__
  // [__align__(n)] T a[n][m], *b, c; : each name becomes a reference to its
  // slot. Anything else (an initializer, a function pointer) stays a
  // thread_local, which works without the guard.
  std::size_t static_shared_decl(std::size_t sh) {
    std::size_t p = prev_sig(sh, 0);
    // With launches switched off the walk does not handle extern itself, and this test keeps
    // dynamic arrays as written.
    if (p != npos && t_[p].k == kind::ident && text(p) == "extern") return sh;
    // Back to the start of the statement.
    std::size_t first = sh;
    for (std::size_t j = sh; (j = prev_sig(j, 0)) != npos;) {
      // A single colon, as after a case label, also begins a statement, whereas the two colons of
      // a qualified type name do not.
      if (is_punct(j, ';') || is_punct(j, '{') || is_punct(j, '}') ||
          (is_punct(j, ':') && !(j > 0 && is_punct(j - 1, ':')) && !is_punct(j + 1, ':')))
        break;
      first = j;
    }
    std::vector<std::size_t> toks;
    std::string align;
    std::size_t semi = npos;
    for (std::size_t j = first; j != npos; j = next_sig(j, 0)) {
      if (is_punct(j, ';')) {
        semi = j;
        break;
      }
      // Returning sh gives up without a trace, because the edit is recorded only at the very end.
      // The parenthesis of __align__ never gets here; it is consumed below.
      if (is_punct(j, '{') || is_punct(j, '}') || is_punct(j, '=') || is_punct(j, '(')) return sh;
      const std::string w = t_[j].k == kind::ident ? text(j) : std::string();
      if (w == "__shared__" || w == "static") continue;
      if (w == "__align__") {
        const std::size_t lp = next_sig(j, 0);
        if (lp == npos || !is_punct(lp, '(')) return sh;
        int depth = 0;
        std::size_t k = lp;
        for (; k < t_.size(); ++k) {
          if (is_punct(k, '(')) ++depth;
          if (is_punct(k, ')') && --depth == 0) break;
        }
        if (k >= t_.size()) return sh;
        align = flat(lp + 1, k);
        j = k;
        continue;
      }
      toks.push_back(j);
    }
    if (semi == npos || toks.empty()) return sh;
    // Declarators, split at the commas outside brackets.
    std::vector<std::vector<std::size_t>> parts(1);
    int depth = 0;
    for (std::size_t j : toks) {
      // Angle brackets count here, so the comma in pair<int, float> does not split the type.
      if (is_punct(j, '(') || is_punct(j, '[') || is_punct(j, '<')) ++depth;
      if (is_punct(j, ')') || is_punct(j, ']') || is_punct(j, '>')) --depth;
      if (depth == 0 && is_punct(j, ',')) {
        parts.emplace_back();
        continue;
      }
      parts.back().push_back(j);
    }
    auto joined = [&](const std::vector<std::size_t>& v, std::size_t b, std::size_t e) {
      std::string o;
      for (std::size_t k = b; k < e; ++k) {
        if (k > b && t_[v[k]].begin != t_[v[k - 1]].end) o += ' ';
        o += text(v[k]);
      }
      return o;
    };
    // name, then its [dims] from the end; '*'s before it.
    struct decl {
      std::string stars, name, dims;
    };
    std::vector<decl> decls;
    std::string type;
    for (std::size_t d = 0; d < parts.size(); ++d) {
      const std::vector<std::size_t>& v = parts[d];
      std::size_t e = v.size();
      // Peels off one bound per round from the right, so t[16][17] leaves the name t and the dims
      // [16][17].
      while (e > 0 && is_punct(v[e - 1], ']')) {
        int dd = 0;
        std::size_t k = e;
        while (k-- > 0) {
          if (is_punct(v[k], ']')) ++dd;
          if (is_punct(v[k], '[') && --dd == 0) break;
        }
        // When no [ is found, k has wrapped around to the largest value, which this test detects.
        if (k >= e) return sh;
        e = k;
      }
      if (e == 0 || t_[v[e - 1]].k != kind::ident) return sh;
      decl dc;
      dc.name = text(v[e - 1]);
      dc.dims = joined(v, e, v.size());
      std::size_t b = e - 1;
      while (b > 0 && is_punct(v[b - 1], '*')) --b;
      dc.stars = joined(v, b, e - 1);
      // The first part holds the type and the first declarator; whatever stands before the stars
      // is the type. Later parts may hold only stars, name and bounds.
      if (d == 0) {
        if (b == 0) return sh;  // no type
        type = joined(v, 0, b);
      } else if (b != 0) {
        return sh;
      }
      decls.push_back(dc);
    }
    std::string out;
    for (const decl& dc : decls) {
      // The tag struct makes each shared_variable specialisation distinct, so two variables of the
      // same type do not end up as the same one.
      const std::string tag = "kelcu_shared_" + std::to_string(++shared_count_) + "_";
      const std::string t = type + dc.stars;
      if (!out.empty()) out += ' ';
      out += "struct " + tag + "; ";
      // The parentheses are needed for arrays: float &t[16] would declare an array of references,
      // which C++ does not allow.
      out += dc.dims.empty() ? t + "& " + dc.name : t + " (&" + dc.name + ")" + dc.dims;
      out += " = ::kelcuda::hostemu::shared_variable<" + t + dc.dims + ", " + tag + ">(\"" + dc.name + "\"" +
             (align.empty() ? "" : ", " + align) + ");";
    }
    out += breaks(first, semi);
    edits_.push_back({t_[first].begin, t_[semi].end, out});
    return semi;
  }

  static std::string escaped(const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    return o;
  }
  static std::string unquoted(const std::string& s) {
    std::string o;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      // Undoes one level of escaping; the bound keeps the closing quote from being taken as the
      // escaped character.
      if (s[i] == '\\' && i + 2 < s.size()) ++i;
      o += s[i];
    }
    return o;
  }

  struct marker {
    int physical;  // the line after the marker
    int logical;
    std::string file;
  };

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The text and the options are held by reference, so both must outlive the translator;
  // translate() uses it up within one expression.
  const std::string& s_;
  const options& opt_;
  std::vector<token> t_;
  std::vector<edit> edits_;
  std::vector<diagnostic> errors_;
  std::vector<marker> markers_;
  std::vector<bool> defines_;
  int shared_count_ = 0;
};

}  // namespace

result translate(const std::string& source, const options& opt) { return translator(source, opt).run(); }

std::string format(const diagnostic& d) { return d.file + ":" + std::to_string(d.line) + ": error: " + d.message; }

}  // namespace cutr
}  // namespace duverovo3
