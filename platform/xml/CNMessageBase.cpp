#include "platform/xml/CNMessageBase.h"

#include <cerrno>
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

#include "platform/xml/CNXml.h"

using namespace xercesc;

namespace {

constexpr char kUtf8[] = "UTF-8";
// Entity references a document may expand in all; messages need none.
constexpr XMLSize_t kEntityExpansionLimit = 100;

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
    XMLCh const* get() const { return m_str.str(); }

private:
    TranscodeFromStr m_str;
};

std::string ExceptionText(XMLCh const* message) { return ToUtf8(message); }

// Ends the parse at the first error of any grade.
class StrictErrors : public HandlerBase {
public:
    void warning(SAXParseException const&) override {}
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
        parser.setCreateEntityReferenceNodes(false);
        parser.setSecurityManager(&security);
        parser.setErrorHandler(&errors);
        MemBufInputSource input(reinterpret_cast<XMLByte const*>(xml.data()), xml.size(), "message");
        parser.parse(input);
        DOMDocument* parsed = parser.getDocument();
        if (!parsed || !parsed->getDocumentElement())
            return cnxml::BadMessage(FXCODELOCATION, "XML document without a root element");
        if (parsed->getDoctype())
            return cnxml::BadMessage(FXCODELOCATION, "XML document declares a document type");
        doc.reset(parser.adoptDocument());
        return CYjError::Success();
    } catch (SAXParseException const& e) {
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

}  // namespace

namespace cnxml {

bool Ready() {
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
    m_pElement->setAttribute(FromUtf8(attribute).get(), FromUtf8(value).get());
}

void CNXmlElement::setNumber(char const* attribute, int64_t value) { setText(attribute, std::to_string(value)); }

CNXmlElement CNXmlElement::addChild(char const* tag) {
    DOMElement* child = m_pElement->getOwnerDocument()->createElement(FromUtf8(tag).get());
    m_pElement->appendChild(child);
    return CNXmlElement(child);
}

bool CNXmlElement::text(char const* attribute, std::string& value) const {
    DOMAttr const* attr = m_pElement->getAttributeNode(FromUtf8(attribute).get());
    if (!attr) return false;
    value = ToUtf8(attr->getValue());
    return true;
}

bool CNXmlElement::number(char const* attribute, int64_t& value) const {
    std::string t;
    if (!text(attribute, t) || t.empty()) return false;
    char const* p = t.c_str();
    if (*p != '-' && (*p < '0' || *p > '9')) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

std::vector<CNXmlElement> CNXmlElement::children(char const* tag) const {
    std::vector<CNXmlElement> out;
    std::string const want = tag;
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
    clear();
    if (element.name() != getMessageName())
        return cnxml::BadMessage(FXCODELOCATION, "element <" + element.name() + "> where <" +
                                                     std::string(getMessageName()) + "> was expected");
    CYjError err = readMembers(element);
    if (err.IsError()) {
        clear();
        return err.Push(FXCODELOCATION);
    }
    return CYjError::Success();
}

CYjError CNMessageBase::toXML(std::string& xml) const {
    if (!cnxml::Ready()) return cnxml::BadMessage(FXCODELOCATION, "the XML library cannot be initialised");
    try {
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(FromUtf8("LS").get());
        if (!impl) return cnxml::BadMessage(FXCODELOCATION, "no DOM implementation");
        DocumentPtr doc(impl->createDocument(nullptr, FromUtf8(getMessageName()).get(), nullptr));
        CNXmlElement root(doc->getDocumentElement());
        writeMembers(root);

        std::unique_ptr<DOMLSSerializer, void (*)(DOMLSSerializer*)> writer(
            static_cast<DOMImplementationLS*>(impl)->createLSSerializer(), [](DOMLSSerializer* w) { w->release(); });
        writer->getDomConfig()->setParameter(XMLUni::fgDOMXMLDeclaration, false);
        std::unique_ptr<DOMLSOutput, void (*)(DOMLSOutput*)> output(
            static_cast<DOMImplementationLS*>(impl)->createLSOutput(), [](DOMLSOutput* o) { o->release(); });
        MemBufFormatTarget target;
        output->setByteStream(&target);
        output->setEncoding(FromUtf8(kUtf8).get());
        if (!writer->write(doc.get(), output.get()))
            return cnxml::BadMessage(FXCODELOCATION, std::string("cannot serialise <") + getMessageName() + ">");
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

CYjError CNMessageBase::fromXML(std::string const& xml) {
    clear();
    DocumentPtr doc;
    CYjError err = Parse(xml, doc);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    try {
        CNXmlElement root(doc->getDocumentElement());
        err = readFrom(root);
    } catch (XMLException const& e) {
        clear();
        return cnxml::BadMessage(FXCODELOCATION, "unreadable message: " + ExceptionText(e.getMessage()));
    }
    if (err.IsError()) return err.Push(FXCODELOCATION);
    return CYjError::Success();
}

CYjError CNMessageBase::rootName(std::string const& xml, std::string& name) {
    DocumentPtr doc;
    CYjError err = Parse(xml, doc);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    name = ToUtf8(doc->getDocumentElement()->getTagName());
    return CYjError::Success();
}

// Numbered messages: properties and their document (being built).
struct CNMessageBase::Property {};

CNMessageBase::CNMessageBase(int family, int type) : m_family(family), m_type(type) {}
char const* CNMessageBase::getMessageName() const { return "Message"; }
void CNMessageBase::writeMembers(CNXmlElement&) const {}
CYjError CNMessageBase::readMembers(CNXmlElement const&) { return {}; }
void CNMessageBase::clear() { m_properties.clear(); }
int CNMessageBase::setint64(int, int, int64_t, uint32_t, uint32_t) { return -1; }
int CNMessageBase::setstring(int, int, std::string const&, uint32_t, uint32_t) { return -1; }
int CNMessageBase::setlist(int, int, std::vector<std::shared_ptr<CNMessageBase const>>, uint32_t, uint32_t) {
    return -1;
}
int CNMessageBase::serialize(std::string&, bool) const { return -1; }
