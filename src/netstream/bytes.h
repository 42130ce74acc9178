// The wire layer's readers and byte views, under the names the decoders use.
#pragma once

#include "wire/bitreader.h"
#include "wire/bytecursor.h"
#include "wire/bytes.h"

namespace netstream {

using wire::asBytes;
using wire::asText;
using wire::BitReader;
using wire::ByteCursor;
using wire::Bytes;
using wire::ErrOverrun;

}  // namespace netstream
