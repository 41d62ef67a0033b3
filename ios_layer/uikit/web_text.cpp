// WebView::plain_text: the HTML parsed by libxml2's HTML parser with the
// network off, then walked into lines.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>

#include "ios_layer/uikit/view.h"

namespace pelk::ui {
namespace {

bool IsOneOf(const char *name, std::initializer_list<const char *> names) {
    for (const char *n : names) {
        if (std::strcmp(name, n) == 0)
            return true;
    }
    return false;
}

bool IsBlock(const char *name) {
    return IsOneOf(name, {"p",       "div",    "h1",     "h2",   "h3",   "h4",         "h5",
                          "h6",      "li",     "ul",     "ol",   "tr",   "table",      "section",
                          "article", "header", "footer", "nav",  "pre",  "blockquote", "dl",
                          "dt",      "dd",     "hr",     "form", "main", "body",       "title"});
}

bool IsSkipped(const char *name) {
    return IsOneOf(name, {"script", "style", "head", "noscript", "template", "iframe", "object"});
}

class TextWalk {
public:
    void Node(xmlNode *node, bool pre) {
        for (xmlNode *n = node; n != nullptr; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                Text(reinterpret_cast<const char *>(n->content), pre);
            } else if (n->type == XML_ELEMENT_NODE) {
                const char *name = reinterpret_cast<const char *>(n->name);
                if (IsSkipped(name))
                    continue;
                if (std::strcmp(name, "br") == 0) {
                    Break();
                    continue;
                }
                const bool block = IsBlock(name);
                if (block)
                    Break();
                if (std::strcmp(name, "li") == 0)
                    line_ += "- ";
                Node(n->children, pre || std::strcmp(name, "pre") == 0);
                if (std::strcmp(name, "td") == 0 || std::strcmp(name, "th") == 0)
                    Space();
                if (block)
                    Break();
            }
        }
    }

    std::string Finish() {
        Break();
        while (!out_.empty() && out_.back() == '\n')
            out_.pop_back();
        return out_.empty() ? out_ : out_ + "\n";
    }

private:
    void Text(const char *text, bool pre) {
        if (text == nullptr)
            return;
        for (const char *p = text; *p != '\0'; ++p) {
            const char c = *p;
            if (pre && c == '\n') {
                Break(true);
            } else if (!pre && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
                Space();
            } else {
                line_ += c;
            }
        }
    }
    void Space() {
        if (!line_.empty() && line_.back() != ' ')
            line_ += ' ';
    }
    void Break(bool keep_empty = false) {
        while (!line_.empty() && line_.back() == ' ')
            line_.pop_back();
        if (!line_.empty() || keep_empty)
            out_ += line_ + "\n";
        line_.clear();
    }

    std::string out_;
    std::string line_;
};

}  // namespace

std::string WebView::plain_text() const {
    if (html_.empty())
        return {};
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        htmlReadMemory(html_.data(), static_cast<int>(html_.size()), nullptr, "UTF-8",
                       HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                           HTML_PARSE_RECOVER | HTML_PARSE_NOBLANKS),
        &xmlFreeDoc);
    if (!doc)
        return {};
    TextWalk walk;
    walk.Node(xmlDocGetRootElement(doc.get()), false);
    return walk.Finish();
}

}  // namespace pelk::ui
