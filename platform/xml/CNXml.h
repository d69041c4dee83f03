#pragma once
// The XML library's side of the message classes: elements of a DOM document, their
// attributes as UTF-8 texts and numbers, and the safe parser settings.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include "platform/base/YjError.h"

class CNXmlElement {
public:
    explicit CNXmlElement(xercesc::DOMElement* element) : m_pElement(element) {}

    std::string name() const;
    void setText(char const* attribute, std::string const& value);
    void setNumber(char const* attribute, int64_t value);
    CNXmlElement addChild(char const* tag);

    // False when the attribute is absent (or, for numbers, not a whole decimal number).
    bool text(char const* attribute, std::string& value) const;
    bool number(char const* attribute, int64_t& value) const;
    // Child elements of the tag, in document order.
    std::vector<CNXmlElement> children(char const* tag) const;

private:
    xercesc::DOMElement* m_pElement;
};

namespace cnxml {
// Makes sure the XML library is initialised for the rest of the process; false when it
// cannot be.
bool Ready();
// An error of a message that is not what its reader expects.
CYjError BadMessage(FXCodeLocation const& where, std::string text);

// Owns a parsed or built document.
struct DocumentDeleter {
    void operator()(xercesc::DOMDocument* d) const {
        if (d) d->release();
    }
};
using DocumentPtr = std::unique_ptr<xercesc::DOMDocument, DocumentDeleter>;
// Parses under the safe settings: no DTD, no external entity, no document type at all, a cap
// on entity expansion and on size; every parser failure comes back as an error.
CYjError ParseDocument(std::string const& xml, DocumentPtr& doc);
}  // namespace cnxml
