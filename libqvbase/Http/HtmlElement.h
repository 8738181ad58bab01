#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Html {

// One node of an HTML tree rendered into a page. Every kind keeps an exact
// estimate of what its own render appends, so a whole tree renders into one
// buffer reserved in advance. A tree belongs to one thread at a time; the
// element owns its children.
class Element {
public:
    Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // Renders every child in insertion order.
    virtual void renderChilds(std::string& out) const;
    virtual ~Element();
    // Own estimate plus that of every child, recursively.
    virtual std::size_t size() const;
    virtual void render(std::string& out) const = 0;
    // Appends a child and takes it over; returns it for further building.
    virtual Element* add(std::unique_ptr<Element>&& child);

    // add() keeping the child's own type.
    template <class E>
    E* add(std::unique_ptr<E>&& child) {
        E* raw = child.get();
        add(std::unique_ptr<Element>(std::move(child)));
        return raw;
    }

protected:
    // Characters render appends for this element alone, set by each kind.
    std::size_t _size = 0;

private:
    std::vector<std::unique_ptr<Element>> _childs;
};

// <button>text</button>. The text is held by pointer, not copied; children
// are not rendered.
class Button : public Element {
public:
    explicit Button(const char* text);
    ~Button() override = default;
    void render(std::string& out) const override;

private:
    const char* _text;
};

// <form id="..." name="..." novalidate> with its children. id and name are
// held by pointer, not copied; either may be null.
class Form : public Element {
public:
    Form(const char* id, const char* name);
    ~Form() override = default;
    void render(std::string& out) const override;
    void setNoValidate(bool flag);

private:
    const char* _id;
    const char* _name;
    bool _noValidate = false;
};

// <script nonce="...">code</script>; the code is written as it stands.
// Children are not rendered.
class Script : public Element {
public:
    Script(std::string code, std::string nonce);
    ~Script() override = default;
    void render(std::string& out) const override;
    // "sha256-" and the Base64 SHA-256 of the code, for a script-src list.
    std::string getCspHash() const;

private:
    std::string _code;
    std::string _nonce;
};

// Text, HTML-escaped once at construction. Children are not rendered.
class String : public Element {
public:
    explicit String(const std::string& text);
    ~String() override = default;
    void render(std::string& out) const override;

private:
    std::string _text;
};

}  // namespace Html
