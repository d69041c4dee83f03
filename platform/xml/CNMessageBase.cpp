/*
 * Turns messages into XML documents and back with Xerces-C, converting between its text and UTF-8
 * at the edges. toXML and serialize both build a DOM document through WriteDocument: the first has
 * writeMembers fill the root, the second writes the numbered properties through Property::Write.
 * In the other direction fromXML gets a document from Parse, and readFrom checks the tag and calls
 * readMembers. Xerces must be initialised before it is used, so Parse and WriteDocument ask Ready
 * first. A CNXmlElement points into a document and must not be used after that document is gone.
 */
#include "platform/xml/CNMessageBase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "platform/base/ZqUtf8.h"
#include "platform/control/ZqControl.h"
#include "platform/xml/CNXml.h"

using namespace xercesc;

namespace {

constexpr char kUtf8[] = "UTF-8";
// Entity references a document may expand in all; messages need none.
constexpr XMLSize_t kEntityExpansionLimit = 100;

// Null gives an empty string. The result is a copy, since the transcoded bytes belong to the local
// out.
std::string ToUtf8(XMLCh const* text) {
    if (!text) return {};
    TranscodeToStr out(text, kUtf8);
    return std::string(reinterpret_cast<char const*>(out.str()), out.length());
}

// XMLCh text of a UTF-8 string; throws TranscodingException on bytes that are not UTF-8.
class FromUtf8 {
public:
    explicit FromUtf8(std::string const& text)
        : m_str(reinterpret_cast<XMLByte const*>(text.data()), text.size(), kUtf8) {}
    // The pointer belongs to this object. A temporary FromUtf8 serves within one full expression,
    // but the result of get must not be kept beyond it.
    XMLCh const* get() const { return m_str.str(); }

private:
    TranscodeFromStr m_str;
};

std::string ExceptionText(XMLCh const* message) { return ToUtf8(message); }

// Ends the parse at the first error of any grade.
class StrictErrors : public HandlerBase {
public:
    void warning(SAXParseException const&) override {}
    // HandlerBase ignores plain errors, so without this throw the parse would go on and could
    // still hand back a document.
    void error(SAXParseException const& e) override { throw e; }
    void fatalError(SAXParseException const& e) override { throw e; }
};

struct XercesLife {
    XercesLife() {
        try {
            XMLPlatformUtils::Initialize();
            ok = true;
        } catch (XMLException const&) {
            ok = false;
        }
    }
    ~XercesLife() {
        // Terminate may only match an Initialize that succeeded.
        if (ok) XMLPlatformUtils::Terminate();
    }
    bool ok = false;
};

using cnxml::DocumentPtr;

// Parses a document under the safe settings: no DTD, no external entity, no document
// type at all, a cap on entity expansion. The parser owns the document it returns
// unless adopted, so the caller gets an adopted one.
CYjError Parse(std::string const& xml, DocumentPtr& doc) {
    if (!cnxml::Ready()) return cnxml::BadMessage(FXCODELOCATION, "the XML library cannot be initialised");
    if (xml.empty()) return cnxml::BadMessage(FXCODELOCATION, "empty XML document");
    // The limit is 1 << 20, so a document of 1048576 bytes is still parsed and one of 1048577 is
    // refused.
    if (xml.size() > CNMessageBase::kMaxDocumentBytes)
        return cnxml::BadMessage(FXCODELOCATION, "XML document of " + std::to_string(xml.size()) + " bytes is too large");
    try {
        XercesDOMParser parser;
        SecurityManager security;
        security.setEntityExpansionLimit(kEntityExpansionLimit);
        StrictErrors errors;
        parser.setValidationScheme(XercesDOMParser::Val_Never);
        parser.setDoNamespaces(false);
        parser.setDoSchema(false);
        parser.setLoadExternalDTD(false);
        parser.setSkipDTDValidation(true);
        parser.setDisableDefaultEntityResolution(true);
        // Entity references are expanded in place, so readers of the tree do not meet separate
        // reference nodes.
        parser.setCreateEntityReferenceNodes(false);
        // The parser does not take ownership of security or errors, so both must live until parse
        // has returned.
        parser.setSecurityManager(&security);
        parser.setErrorHandler(&errors);
        // The source reads the bytes of xml in place; the last argument is the name the input goes
        // by in the library.
        MemBufInputSource input(reinterpret_cast<XMLByte const*>(xml.data()), xml.size(), "message");
        parser.parse(input);
        DOMDocument* parsed = parser.getDocument();
        if (!parsed || !parsed->getDocumentElement())
            return cnxml::BadMessage(FXCODELOCATION, "XML document without a root element");
        // The settings above keep a DTD from being loaded but do not refuse a declaration, so the
        // finished tree is checked for one.
        if (parsed->getDoctype())
            return cnxml::BadMessage(FXCODELOCATION, "XML document declares a document type");
        // Reached only after every check, so doc keeps its former value on failure. Without the
        // adoption the tree would be freed with the parser.
        doc.reset(parser.adoptDocument());
        return CYjError::Success();
    } catch (SAXParseException const& e) {
        // Unlike the other exceptions caught here, this one carries a position, which goes into
        // the message.
        return cnxml::BadMessage(FXCODELOCATION, "malformed XML at line " + std::to_string(e.getLineNumber()) +
                                                     " column " + std::to_string(e.getColumnNumber()) + ": " +
                                                     ExceptionText(e.getMessage()));
    } catch (XMLException const& e) {
        return cnxml::BadMessage(FXCODELOCATION, "malformed XML: " + ExceptionText(e.getMessage()));
    } catch (DOMException const& e) {
        return cnxml::BadMessage(FXCODELOCATION, "malformed XML: " + ExceptionText(e.getMessage()));
    } catch (OutOfMemoryException const&) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "out of memory parsing an XML document");
    }
}

// A document with the root tag, filled by fill (false: a value it cannot carry), written out
// by the library: UTF-8, no pretty-printing, the declaration only when asked for.
template <class Fill>
CYjError WriteDocument(char const* rootTag, bool withDeclaration, std::string& xml, Fill const& fill) {
    if (!cnxml::Ready()) return cnxml::BadMessage(FXCODELOCATION, "the XML library cannot be initialised");
    try {
        // LS asks for an implementation with load and save support, which the casts to
        // DOMImplementationLS below rely on.
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(FromUtf8("LS").get());
        if (!impl) return cnxml::BadMessage(FXCODELOCATION, "no DOM implementation");
        // The null document type means that the output declares none, as Parse requires of its
        // input.
        DocumentPtr doc(impl->createDocument(nullptr, FromUtf8(rootTag).get(), nullptr));
        if (!fill(doc->getDocumentElement()))
            return cnxml::BadMessage(FXCODELOCATION, std::string("<") + rootTag + "> holds a text XML cannot carry");

        // Serializer and output are given back through release, the way Xerces frees its DOM
        // objects, on every way out of the block.
        std::unique_ptr<DOMLSSerializer, void (*)(DOMLSSerializer*)> writer(
            static_cast<DOMImplementationLS*>(impl)->createLSSerializer(), [](DOMLSSerializer* w) { w->release(); });
        writer->getDomConfig()->setParameter(XMLUni::fgDOMXMLDeclaration, withDeclaration);
        std::unique_ptr<DOMLSOutput, void (*)(DOMLSOutput*)> output(
            static_cast<DOMImplementationLS*>(impl)->createLSOutput(), [](DOMLSOutput* o) { o->release(); });
        MemBufFormatTarget target;
        output->setByteStream(&target);
        output->setEncoding(FromUtf8(kUtf8).get());
        if (!writer->write(doc.get(), output.get()))
            return cnxml::BadMessage(FXCODELOCATION, std::string("cannot serialise <") + rootTag + ">");
        // The raw buffer belongs to target, so the bytes are copied out. xml is not touched before
        // this point and keeps its old content on failure.
        xml.assign(reinterpret_cast<char const*>(target.getRawBuffer()), target.getLen());
        return CYjError::Success();
    } catch (XMLException const& e) {
        return cnxml::BadMessage(FXCODELOCATION, "cannot serialise message: " + ExceptionText(e.getMessage()));
    } catch (DOMException const& e) {
        return cnxml::BadMessage(FXCODELOCATION, "cannot serialise message: " + ExceptionText(e.getMessage()));
    } catch (OutOfMemoryException const&) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "out of memory serialising a message");
    }
}

}  // namespace

namespace cnxml {

bool Ready() {
    // Built once, on the first call, and thread-safe as a local static. A failed initialisation
    // caught in the constructor is remembered and not tried again.
    static XercesLife life;
    return life.ok;
}

CYjError BadMessage(FXCodeLocation const& where, std::string text) {
    return FXErrorUtil::Make(where, FXErrorUtil::kFamilyErrNo, EBADMSG, std::move(text));
}

CYjError ParseDocument(std::string const& xml, DocumentPtr& doc) { return Parse(xml, doc); }

}  // namespace cnxml

// ---- elements ----

std::string CNXmlElement::name() const { return ToUtf8(m_pElement->getTagName()); }

void CNXmlElement::setText(char const* attribute, std::string const& value) {
    // Setting an attribute that already exists replaces its value. Bytes that are not UTF-8 throw,
    // which callers must expect.
    m_pElement->setAttribute(FromUtf8(attribute).get(), FromUtf8(value).get());
}

void CNXmlElement::setNumber(char const* attribute, int64_t value) { setText(attribute, std::to_string(value)); }

CNXmlElement CNXmlElement::addChild(char const* tag) {
    // The owner document creates the child and owns it, so the returned wrapper has nothing to
    // free.
    DOMElement* child = m_pElement->getOwnerDocument()->createElement(FromUtf8(tag).get());
    m_pElement->appendChild(child);
    return CNXmlElement(child);
}

bool CNXmlElement::text(char const* attribute, std::string& value) const {
    // The attribute node is fetched because getAttribute would return an empty string both for a
    // missing attribute and for an empty one.
    DOMAttr const* attr = m_pElement->getAttributeNode(FromUtf8(attribute).get());
    if (!attr) return false;
    value = ToUtf8(attr->getValue());
    return true;
}

bool CNXmlElement::number(char const* attribute, int64_t& value) const {
    std::string t;
    if (!text(attribute, t) || t.empty()) return false;
    char const* p = t.c_str();
    // strtoll would skip leading blanks and accept a plus sign; this test refuses both.
    if (*p != '-' && (*p < '0' || *p > '9')) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    // errno catches overflow, such as 9223372036854775808, and the end test catches trailing
    // characters, such as 12x. A lone minus also fails here, because strtoll then consumes
    // nothing. value is set only on success.
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

std::vector<CNXmlElement> CNXmlElement::children(char const* tag) const {
    std::vector<CNXmlElement> out;
    std::string const want = tag;
    // Visits direct children only, in document order, and skips elements with other tags without
    // an error.
    for (DOMElement* c = m_pElement->getFirstElementChild(); c; c = c->getNextElementSibling()) {
        if (ToUtf8(c->getTagName()) == want) out.emplace_back(c);
    }
    return out;
}

// ---- messages ----

CNMessageBase::~CNMessageBase() = default;

void CNMessageBase::writeInto(CNXmlElement& parent) const {
    CNXmlElement self = parent.addChild(getMessageName());
    writeMembers(self);
}

CYjError CNMessageBase::readFrom(CNXmlElement const& element) {
    // Comes before the name check, so that a wrong element also leaves the message empty.
    clear();
    if (element.name() != getMessageName())
        return cnxml::BadMessage(FXCODELOCATION, "element <" + element.name() + "> where <" +
                                                     std::string(getMessageName()) + "> was expected");
    CYjError err = readMembers(element);
    if (err.IsError()) {
        // readMembers may have filled some members before it failed; callers must not see a
        // half-read message.
        clear();
        return err.Push(FXCODELOCATION);
    }
    return CYjError::Success();
}

CYjError CNMessageBase::toXML(std::string& xml) const {
    // The members go directly into the root element, whereas writeInto first adds a child element
    // for them.
    return WriteDocument(getMessageName(), false, xml, [this](DOMElement* root) {
        CNXmlElement self(root);
        writeMembers(self);
        return true;
    });
}

CYjError CNMessageBase::fromXML(std::string const& xml) {
    // readFrom clears too, but it is not reached when Parse fails.
    clear();
    DocumentPtr doc;
    CYjError err = Parse(xml, doc);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    try {
        // root points into doc, which therefore has to stay alive until readFrom is done.
        CNXmlElement root(doc->getDocumentElement());
        err = readFrom(root);
    } catch (XMLException const& e) {
        // An exception from text conversion passes by the clean-up in readFrom, so it is repeated
        // here.
        clear();
        return cnxml::BadMessage(FXCODELOCATION, "unreadable message: " + ExceptionText(e.getMessage()));
    }
    if (err.IsError()) return err.Push(FXCODELOCATION);
    return CYjError::Success();
}

CYjError CNMessageBase::rootName(std::string const& xml, std::string& name) {
    DocumentPtr doc;
    // Parses the whole document, so a malformed one is refused even if its root tag is readable.
    // name is set only on success.
    CYjError err = Parse(xml, doc);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    name = ToUtf8(doc->getDocumentElement()->getTagName());
    return CYjError::Success();
}

// ---- numbered messages ----

namespace {

// What XML 1.0 can carry: well-formed UTF-8 of its Char production. Anything else would be
// dropped or altered on the way, and a name from media must arrive as it was or not at all.
bool XmlCarries(std::string const& text) {
    size_t at = 0;
    while (at < text.size()) {
        char32_t c;
        // Each call has to move at past one character, which is what ends the loop.
        if (!ZqUtf8Next(text.data(), text.size(), at, c)) return false;
        // Tab, line feed and carriage return are the only control characters below 0x20 that pass:
        // 0x9 is accepted, 0xB is not. The ranges also leave out the surrogates 0xD800 to 0xDFFF
        // and the values 0xFFFE and 0xFFFF.
        bool const ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                        (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (!ok) return false;
    }
    return true;
}

std::string Hex32(uint32_t v) {
    // Two characters for the prefix, eight digits and the terminating zero make 11; 255 becomes
    // 0x000000FF.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace

// One property of a numbered message. kind tells which of number, text and items holds the value;
// the other two stay at their defaults. Records are held as shared pointers to const, so copies of
// a message share them.
struct CNMessageBase::Property {
    enum class Kind { Int64, String, List };

    // The setters initialise this struct by position, so the order of the fields must match their
    // braces.
    int property = 0;
    int tag = 0;
    uint32_t typeCheck = 0;
    uint32_t propertyCheck = 0;
    Kind kind = Kind::Int64;
    int64_t number = 0;
    std::string text;
    std::vector<std::shared_ptr<CNMessageBase const>> items;

    // Fills self, the message's element: family and type as attributes, then one element per
    // property in the order set, a list holding one element per item. False: a text XML cannot
    // carry.
    static bool Write(CNMessageBase const& message, DOMElement* self) {
        // Reads the message's properties directly and does not call writeMembers, so members that
        // a derived class keeps elsewhere do not appear in this form.
        CNXmlElement out(self);
        out.setNumber("family", message.m_family);
        out.setNumber("type", message.m_type);
        DOMDocument* doc = self->getOwnerDocument();
        for (auto const& p : message.m_properties) {
            char const* const kindTag = p->kind == Kind::Int64 ? "int64" : p->kind == Kind::String ? "string" : "list";
            DOMElement* e = doc->createElement(FromUtf8(kindTag).get());
            self->appendChild(e);
            CNXmlElement attrs(e);
            attrs.setNumber("property", p->property);
            attrs.setNumber("tag", p->tag);
            attrs.setText("typeCheck", Hex32(p->typeCheck));
            attrs.setText("propertyCheck", Hex32(p->propertyCheck));
            switch (p->kind) {
            case Kind::Int64:
                e->appendChild(doc->createTextNode(FromUtf8(std::to_string(p->number)).get()));
                break;
            case Kind::String:
                // Tested before conversion. False abandons the whole document: WriteDocument
                // reports an error and nothing is handed out.
                if (!XmlCarries(p->text)) return false;
                e->appendChild(doc->createTextNode(FromUtf8(p->text).get()));
                break;
            case Kind::List:
                for (auto const& item : p->items) {
                    DOMElement* child = doc->createElement(FromUtf8(item->getMessageName()).get());
                    e->appendChild(child);
                    // Recursion gives each item its own family, type and properties, and a bad
                    // text at any depth fails the outermost message.
                    if (!Write(*item, child)) return false;
                }
                break;
            }
        }
        return true;
    }
};

CNMessageBase::CNMessageBase(int family, int type) : m_family(family), m_type(type) {}
// Root tag of numbered messages whose class does not override this.
char const* CNMessageBase::getMessageName() const { return "Message"; }
void CNMessageBase::writeMembers(CNXmlElement&) const {}
CYjError CNMessageBase::readMembers(CNXmlElement const&) { return {}; }
// Family and type stay, as they say what the message is and not what it holds.
void CNMessageBase::clear() { m_properties.clear(); }

namespace {
// Setting a property again replaces it where it stands, so the document keeps the first order.
template <class Properties, class P>
void Put(Properties& properties, std::shared_ptr<P> p) {
    // Only the property number is compared, so a string may take the place of an int64. Setting
    // properties 1, 2 and then 1 again leaves the order 1, 2 with the new value in first place.
    for (auto& old : properties) {
        if (old->property == p->property) {
            // The pointer is swapped and the old record left unchanged, so a copy of the message
            // that shares it keeps its value.
            old = std::move(p);
            return;
        }
    }
    properties.push_back(std::move(p));
}
}  // namespace

int CNMessageBase::setint64(int property, int tag, int64_t value, uint32_t typeCheck, uint32_t propertyCheck) {
    Put(m_properties, std::make_shared<Property const>(Property{property, tag, typeCheck, propertyCheck,
                                                                 Property::Kind::Int64, value, {}, {}}));
    return 0;
}

int CNMessageBase::setstring(int property, int tag, std::string const& value, uint32_t typeCheck,
                             uint32_t propertyCheck) {
    Put(m_properties, std::make_shared<Property const>(Property{property, tag, typeCheck, propertyCheck,
                                                                 Property::Kind::String, 0, value, {}}));
    return 0;
}

int CNMessageBase::setlist(int property, int tag, std::vector<std::shared_ptr<CNMessageBase const>> items,
                           uint32_t typeCheck, uint32_t propertyCheck) {
    // The items are already copies made by setlistobject, so later changes to the caller's list do
    // not reach the message.
    Put(m_properties, std::make_shared<Property const>(Property{property, tag, typeCheck, propertyCheck,
                                                                 Property::Kind::List, 0, {}, std::move(items)}));
    return 0;
}

int CNMessageBase::serialize(std::string& xml, bool withDeclaration) const {
    // Unlike toXML, this leaves xml empty on failure.
    xml.clear();
    if (auto fault = zqcontrol::Faults::Check(zqcontrol::xml::kOpCNMessageBaseSerialize); fault && fault->Fails())
        return -1;
    std::string out;
    CYjError err = WriteDocument(getMessageName(), withDeclaration, out,
                                 [this](DOMElement* root) { return Property::Write(*this, root); });
    // The error text ends here; callers get only -1, whether a text could not be carried or the
    // library failed.
    if (err.IsError()) return -1;
    xml = std::move(out);
    return 0;
}
