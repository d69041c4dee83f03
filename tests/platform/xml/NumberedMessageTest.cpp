// Numbered messages: properties set one by one, written as one deterministic document whose
// texts arrive exactly as they were set or not at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <list>
#include <string>

#include "platform/base/YjError.h"
#include "platform/control/ZqControl.h"
#include "platform/xml/CNMessageBase.h"
#include "platform/xml/CNXml.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// A message type of its own for list items: overriding getMessageName changes the element name, so
// an item is written as Item where the base class writes Message. The type 0x6F appears in the
// document as decimal 111.
class Item : public CNMessageBase {
public:
    Item() : CNMessageBase(10, 0x6F) {}
    char const* getMessageName() const override { return "Item"; }
};

// The setters take property, tag, value, type check and property check, in that order:
// setstring(2, 6, ...) is written as property="2" tag="6". The sample covers a negative number,
// one beyond 32 bits, markup characters, an empty string and a nested list.
CNMessageBase Sample() {
    CNMessageBase m(10, 0x4F);
    m.setint64(1, 1, -5, 0x0A490073, 0x0013101F);
    m.setstring(2, 6, "a<b>&c", 0x0A490073, 0x00B304F6);
    Item first;
    first.setint64(4, 10, 9000000000LL, 1, 2);
    Item second;
    second.setstring(3, 2, "", 1, 3);
    m.setlistobject(7, 8, std::list<Item>{first, second}, 0x0A00002A, 0x00E01DA5);
    return m;
}

// Family and type are written in decimal (0x4F as 79), the checks as 0x with eight hexadecimal
// digits. An empty string keeps its element with a start and an end tag.
constexpr char kSampleDocument[] =
    "<Message family=\"10\" type=\"79\">"
    "<int64 property=\"1\" propertyCheck=\"0x0013101F\" tag=\"1\" typeCheck=\"0x0A490073\">-5</int64>"
    "<string property=\"2\" propertyCheck=\"0x00B304F6\" tag=\"6\" typeCheck=\"0x0A490073\">a&lt;b&gt;&amp;c</string>"
    "<list property=\"7\" propertyCheck=\"0x00E01DA5\" tag=\"8\" typeCheck=\"0x0A00002A\">"
    "<Item family=\"10\" type=\"111\">"
    "<int64 property=\"4\" propertyCheck=\"0x00000002\" tag=\"10\" typeCheck=\"0x00000001\">9000000000</int64>"
    "</Item>"
    "<Item family=\"10\" type=\"111\">"
    "<string property=\"3\" propertyCheck=\"0x00000003\" tag=\"2\" typeCheck=\"0x00000001\"></string>"
    "</Item>"
    "</list>"
    "</Message>";

class NumberedMessageTest : public ZqTestEnv {};

TEST_F(NumberedMessageTest, DocumentIsExactAndTheSameEveryTime) {
    CNMessageBase const m = Sample();
    std::string xml;
    ASSERT_EQ(m.serialize(xml, false), 0);
    EXPECT_EQ(xml, kSampleDocument);

    // A copy, a second run and a property set again (it keeps its place) change nothing.
    CNMessageBase copy = m;
    std::string again;
    ASSERT_EQ(copy.serialize(again, false), 0);
    EXPECT_EQ(again, xml);
    copy.setint64(1, 1, -5, 0x0A490073, 0x0013101F);
    // The same string is passed again on purpose: serialize must replace its contents, not append
    // to them.
    ASSERT_EQ(copy.serialize(again, false), 0);
    EXPECT_EQ(again, xml);

    ASSERT_EQ(m.serialize(again, true), 0);
    EXPECT_EQ(again, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>") + kSampleDocument);
}

TEST_F(NumberedMessageTest, EveryTextXmlCarriesReadsBackUnchanged) {
    // An XML parser turns a raw carriage return into a line feed, so "\r\n" comes back intact only
    // if the writer sends the return as a character reference. The last row goes in as UTF-8 and
    // is compared as UTF-16, where U+1F4BE takes two units.
    struct {
        std::string sent;
        std::u16string read;  // as the parser hands it back
    } const cases[] = {
        {"tab\there", u"tab\there"},
        {"lines\nand\r\nreturns\r", u"lines\nand\r\nreturns\r"},
        {"  edges  ", u"  edges  "},
        {"<&>\"'", u"<&>\"'"},
        {"]]>", u"]]>"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe \x7f\xef\xbf\xbd", u"caf\u00e9 \u20ac \U0001F4BE \x7f\ufffd"},
    };
    for (auto const& c : cases) {
        CNMessageBase m(10, 0x6F);
        m.setstring(2, 2, c.sent, 1, 2);
        std::string xml;
        ASSERT_EQ(m.serialize(xml, false), 0) << c.sent;
        cnxml::DocumentPtr doc;
        ASSERT_FALSE(cnxml::ParseDocument(xml, doc).IsError()) << xml;
        // The element belongs to the parsed document, so doc must stay alive while it is used.
        xercesc::DOMElement const* property = doc->getDocumentElement()->getFirstElementChild();
        ASSERT_NE(property, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t const*>(property->getTextContent())), c.read) << xml;
    }
}

TEST_F(NumberedMessageTest, TextXmlCannotCarryFailsTheMessage) {
    // These are control characters, then malformed UTF-8 or code points XML excludes: ED A0 80
    // would be U+D800, EF BF BE is U+FFFE and F4 90 80 80 would be U+110000. The NUL string needs
    // its explicit length of 6, or it would end at "nul".
    std::string const refused[] = {
        "bell\x07",           std::string("nul\0in", 6), "\x1b[0m",          "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80", "not a char \xef\xbf\xbe", "beyond \xf4\x90\x80\x80", "cut \xe2\x82",
        "stray \x80",
    };
    for (std::string const& v : refused) {
        CNMessageBase top(10, 0x6F);
        top.setstring(2, 2, v, 1, 2);
        // Inside a list item as well: the whole list message fails.
        Item item;
        item.setstring(2, 2, v, 1, 2);
        CNMessageBase list(10, 0x4F);
        list.setlistobject(1, 1, std::list<Item>{item}, 1, 2);
        for (CNMessageBase const* m : {&top, &list}) {
            // The old text must go as well: a failed call leaves an empty string, not a partial
            // document.
            std::string xml = "old";
            EXPECT_NE(m->serialize(xml, false), 0) << v;
            EXPECT_TRUE(xml.empty()) << xml;
        }
    }
}

TEST_F(NumberedMessageTest, InjectedFailureFailsThatCallOnly) {
    CNMessageBase const m = Sample();
    // The plan applies to the first serialize call after it. The second call on the same message
    // must then give the complete document.
    zqcontrol::Faults::FailNth(zqcontrol::xml::kOpCNMessageBaseSerialize, 1, FXErrorUtil::kFamilyErrNo, EIO);
    std::string xml;
    EXPECT_NE(m.serialize(xml, false), 0);
    EXPECT_TRUE(xml.empty());
    ASSERT_EQ(m.serialize(xml, false), 0);
    EXPECT_EQ(xml, kSampleDocument);
}

}  // namespace
