// Package rlp: the Ethereum protocol's recursive length-prefix encoding.
//
//   EncodeToBytes(v) / Encode(w, v)       values to bytes (rlp/encode.h)
//   DecodeBytes(b, v) / Stream::Decode    bytes to values (rlp/decode.h)
//   Stream                                the reader with limits (rlp/stream.h)
//   EncoderBuffer                         the writer (rlp/encbuffer.h)
//   Split, CountValues, AppendUint64, ... raw helpers (rlp/raw.h)
#pragma once

#include "rlp/decode.h"
#include "rlp/encbuffer.h"
#include "rlp/encode.h"
#include "rlp/errors.h"
#include "rlp/raw.h"
#include "rlp/stream.h"
#include "rlp/typeinfo.h"
#include "rlp/value.h"
