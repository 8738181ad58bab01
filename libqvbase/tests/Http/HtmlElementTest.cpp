/*
 * Checks the text that HTML elements render and the size they predict for it. Single elements are
 * compared with literal markup first, then a nested form, whose size() has to cover its whole
 * subtree because callers reserve the output buffer from it. The remaining tests cover children
 * added to elements that ignore them, and the hash of a script's code.
 */
#include "Http/HtmlElement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string rendered(const Html::Element& e) {
    std::string out;
    e.render(out);
    return out;
}

}  // namespace

// The estimate of each kind is exactly what it renders for itself.
TEST(HtmlElementTest, OwnEstimateEqualsRenderedLength) {
    struct Case {
        const char* label;
        std::unique_ptr<Html::Element> element;
        std::string expected;
    };
    Case cases[] = {
        {"button", std::make_unique<Html::Button>("Save"), "<button>Save</button>"},
        {"null button", std::make_unique<Html::Button>(nullptr), "<button></button>"},
        {"bare form", std::make_unique<Html::Form>(nullptr, nullptr), "<form>\n</form>\n"},
        {"form id", std::make_unique<Html::Form>("f1", nullptr), "<form id=\"f1\">\n</form>\n"},
        {"form name", std::make_unique<Html::Form>(nullptr, "login"), "<form name=\"login\">\n</form>\n"},
        {"form both", std::make_unique<Html::Form>("i", "n"), "<form id=\"i\" name=\"n\">\n</form>\n"},
        {"script", std::make_unique<Html::Script>("a()", ""), "<script>a()</script>"},
        {"script nonce", std::make_unique<Html::Script>("a()", "xyz"), "<script nonce=\"xyz\">a()</script>"},
        {"string", std::make_unique<Html::String>("a<b & \"c\" 'd'>"),
         "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;"},
        {"empty string", std::make_unique<Html::String>(""), ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(rendered(*c.element), c.expected) << c.label;
        // A string is counted in its escaped form: each "<" adds four characters, as in "&lt;".
        EXPECT_EQ(c.element->size(), c.expected.size()) << c.label;
    }
}

TEST(HtmlElementTest, NoValidateCountsOnceAndTreeEstimateIsExact) {
    auto form = std::make_unique<Html::Form>("f", "n");
    form->setNoValidate(true);
    // Setting the flag again must not add the 11 characters of " novalidate" to the size a second
    // time.
    form->setNoValidate(true);
    // add() hands back a plain pointer to the new child, which the form now owns, so inner is
    // valid only as long as form.
    auto* inner = form->add(std::make_unique<Html::Form>(nullptr, "inner"));
    inner->add(std::make_unique<Html::String>("x < y"));
    inner->add(std::make_unique<Html::Button>("Go"));
    form->add(std::make_unique<Html::Script>("run()", "n0nce"));
    std::string out;
    out.reserve(form->size());
    form->render(out);
    EXPECT_EQ(out,
              "<form id=\"f\" name=\"n\" novalidate>\n"
              "<form name=\"inner\">\nx &lt; y<button>Go</button></form>\n"
              "<script nonce=\"n0nce\">run()</script></form>\n");
    EXPECT_EQ(form->size(), out.size());
}

TEST(HtmlElementTest, LeavesDoNotRenderChildren) {
    Html::Button b("B");
    // The child is accepted without an error, but its text does not appear in the output.
    b.add(std::make_unique<Html::String>("lost"));
    EXPECT_EQ(rendered(b), "<button>B</button>");
    Html::Script s("c", "");
    s.add(std::make_unique<Html::String>("lost"));
    EXPECT_EQ(rendered(s), "<script>c</script>");
}

// The nonce "n" does not enter the hash, which covers the code alone.
TEST(HtmlElementTest, CspHashIsSha256OfTheCode) {
    // printf 'alert(1)' | openssl dgst -sha256 -binary | base64
    EXPECT_EQ(Html::Script("alert(1)", "n").getCspHash(),
              "sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=");
    EXPECT_EQ(Html::Script("", "").getCspHash(), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}
