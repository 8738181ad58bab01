/*
 * Builds HTML by appending to one string: each kind's render writes its own markup, and Form
 * descends into its children through renderChilds. The constructors count that markup in _size,
 * which size() sums over the tree so a buffer can be reserved first. Whoever changes the literal
 * text in a render must change the matching number too.
 */
#include "Http/HtmlElement.h"

#include <cstring>

#include "Util/Base64.h"
#include "Util/Hash.h"
#include "Util/StringUtil.h"

namespace Html {

Element::~Element() = default;

void Element::renderChilds(std::string& out) const {
    for (auto& c : _childs) c->render(out);
}

std::size_t Element::size() const {
    std::size_t n = _size;
    for (auto& c : _childs) n += c->size();
    return n;
}

Element* Element::add(std::unique_ptr<Element>&& child) {
    _childs.push_back(std::move(child));
    // The pointer stays valid as more children are added: the vector moves its unique_ptrs, not
    // the elements.
    return _childs.back().get();
}

Button::Button(const char* text) : _text(text) {
    _size = 17 + (text ? std::strlen(text) : 0);
}

void Button::render(std::string& out) const {
    out += "<button>";
    if (_text) out += _text;
    out += "</button>";
}

Form::Form(const char* id, const char* name) : _id(id), _name(name) {
    // 5 for the opening tag's name, 2 for its bracket and newline, 8 for the end tag and newline.
    // An id of "ab" adds 6 + 2 = 8.
    _size = 15;
    if (id) _size += 6 + std::strlen(id);
    if (name) _size += 8 + std::strlen(name);
}

void Form::setNoValidate(bool flag) {
    if (flag && !_noValidate) _size += 11;
    // Switching it off keeps the estimate: too large costs nothing.
    _noValidate = flag;
}

void Form::render(std::string& out) const {
    out += "<form";
    if (_id) {
        out += " id=\"";
        out += _id;
        out += '"';
    }
    if (_name) {
        out += " name=\"";
        out += _name;
        out += '"';
    }
    if (_noValidate) out += " novalidate";
    out += ">\n";
    renderChilds(out);
    out += "</form>\n";
}

Script::Script(std::string code, std::string nonce) : _code(std::move(code)), _nonce(std::move(nonce)) {
    _size = _nonce.empty() ? 17 + _code.size() : 26 + _code.size() + _nonce.size();
}

void Script::render(std::string& out) const {
    out += "<script";
    if (!_nonce.empty()) {
        out += " nonce=\"";
        out += _nonce;
        out += '"';
    }
    out += '>';
    out += _code;
    out += "</script>";
}

std::string Script::getCspHash() const {
    // Must hash exactly the bytes render puts between the tags, or the browser refuses the script.
    return "sha256-" + Base64::encode(Hash::hash(_code, Hash::SHA256));
}

// Escaping comes first, so _size counts the escaped length.
String::String(const std::string& text) : _text(StringUtil::escapeHtml(text)) {
    _size = _text.size();
}

void String::render(std::string& out) const {
    out += _text;
}

}  // namespace Html
