// Node-API surface of BPE token counting: the functions countTextTokens, encodeTextTokens,
// decodeTextTokens and the class BpeTokenCounter.
#pragma once

#include <napi.h>

namespace data::binding {

// Adds the token functions and the BpeTokenCounter class to the module's exports.
void register_text_tokens(Napi::Env env, Napi::Object exports);

}  // namespace data::binding
