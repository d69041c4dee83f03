#pragma once
// The key texts an encrypted archive file keeps with its data, in hexadecimal: the data-key
// text (its data key under RSA-OAEP, key-wrapped) and the RSA-key text (the RSA key protected
// by the user's pass phrase, key-wrapped). Texts made here are wrapped under keys that the pass
// phrase and the texts themselves give, so that any home opens them with the pass phrase alone;
// texts made before were wrapped under the writing home's key-wrap secret and still open on a
// home that holds it. Both kinds have the same length and layout.
#include <string>
#include <string_view>

#include "platform/crypto/Zqc.h"

namespace Zqc {

struct KeyTexts {
    std::string dataKeyText;
    std::string rsaKeyText;
};

// A pass phrase is taken as the bytes it holds, all of them.
// The texts of a data key guarded by an RSA key (PKCS#1) that the pass phrase protects.
KeyTexts makeKeyTexts(ZqcBucket const& dataKey, ZqcBucket const& rsaKey, std::string_view passPhrase);

// The RSA key (PKCS#1) that the pass phrase opens from the texts; throws ZqcException saying
// why not.
ZqcBucket openRsaKeyText(char const* rsaKeyText, char const* dataKeyText, std::string_view passPhrase);
// Non-zero when the pass phrase opens the RSA-key text; never throws.
int validateKeyTexts(char const* rsaKeyText, char const* dataKeyText, std::string_view passPhrase);
// The data key of the data-key text under the RSA key opened from its RSA-key text.
ZqcBucket openDataKeyText(char const* dataKeyText, ZqcBucket const& rsaKey);

}  // namespace Zqc
