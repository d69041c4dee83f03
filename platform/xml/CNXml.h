#pragma once
// The XML library's side of the message classes: elements of a DOM document, their
// attributes as UTF-8 texts and numbers, and the safe parser settings.
#include <cstdint>
#include <string>
#include <vector>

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
}  // namespace cnxml
