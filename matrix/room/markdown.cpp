/*
 * Turns a message body into HTML through cmark-gfm, or reports that no HTML is needed.
 * render_markdown parses the text into a node tree, gives up when is_plain_paragraph finds that
 * the tree merely spells the input back, and otherwise renders the tree and peels the wrapper off
 * a lone paragraph. Parser and tree sit in unique_ptrs whose deleters call cmark's own free
 * functions.
 */
#include "matrix/room/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace matrix::room {
namespace {

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

constexpr int kOptions = CMARK_OPT_DEFAULT | CMARK_OPT_HARDBREAKS;

// An extension name the library does not know is skipped without an error, and its syntax then
// stays ordinary text.
void attach_extension(cmark_parser* parser, const char* name) {
  if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
}

// Line breaks of any style (CR LF, CR, LF) as LF, the form the parser's text pieces use.
std::string normalise_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Steps over the LF of a CR LF pair, so the pair gives one break and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when the document is one paragraph of plain text and line breaks spelling `text` exactly.
bool is_plain_paragraph(cmark_node* document, std::string_view text) {
  cmark_node* paragraph = cmark_node_first_child(document);
  if (!paragraph || cmark_node_next(paragraph) || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH) return false;
  std::string spelled;
  for (cmark_node* n = cmark_node_first_child(paragraph); n; n = cmark_node_next(n)) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
        if (const char* literal = cmark_node_get_literal(n)) spelled += literal;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        spelled += '\n';
        break;
      default:
        return false;
    }
  }
  // Catches syntax that leaves only text nodes behind: "1 \* 2" is spelled "1 * 2", which differs
  // from the input, so HTML is still made.
  return spelled == normalise_line_breaks(text);
}

}  // namespace

std::optional<std::string> render_markdown(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  attach_extension(parser.get(), "table");
  attach_extension(parser.get(), "strikethrough");
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
  if (!document || is_plain_paragraph(document.get(), text)) return std::nullopt;

  // The extension list belongs to the parser, so the parser has to outlive this call.
  char* rendered = cmark_render_html(document.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  std::string html = rendered ? rendered : "";
  std::free(rendered);

  cmark_node* first = cmark_node_first_child(document.get());
  const bool one_paragraph = first && !cmark_node_next(first) && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH;
  constexpr std::string_view open = "<p>", close = "</p>\n";
  // Two paragraphs also begin and end with these strings, and cutting them would leave unbalanced
  // elements, hence the one_paragraph test.
  if (one_paragraph && html.starts_with(open) && html.ends_with(close))
    html = html.substr(open.size(), html.size() - open.size() - close.size());
  if (html.empty()) return std::nullopt;
  return html;
}

}  // namespace matrix::room
