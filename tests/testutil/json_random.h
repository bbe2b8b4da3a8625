// Random JSON texts for the seeded tests of the syntax check and of the
// readers built on it: well-formed documents of every kind of value, shaped
// like a genesis file or not, and single-byte corruptions of them.
// Header-only, as json_model.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace quenbar::testutil {

// A well-formed value nested at most three levels below `depth`, with every
// kind of scalar, escapes, UTF-8 and white space between the tokens.
inline std::string RandomJsonValue(std::mt19937& rng, int depth) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const kScalars[] = {"0",
                                         "-0",
                                         "12",
                                         "-3.25",
                                         "1e5",
                                         "2.5E-3",
                                         "true",
                                         "false",
                                         "null",
                                         R"("")",
                                         R"("plain")",
                                         R"("\u00e9\n")",
                                         R"("\ud83d\ude00")",
                                         R"("\ud800")",
                                         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
                                         R"("\"\\\/\b\f\r\t")"};
  static const char* const kKeys[] = {R"("a")", R"("key")", R"("\u0041b")", "\"\xc3\xa9\"", R"("\"q")"};
  static const char* const kSpace[] = {"", "", " ", "\n  "};
  const size_t kind = depth >= 3 ? 2 : pick(3);
  std::string out;
  if (kind == 0) {
    out += '{';
    const size_t n = pick(4);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out += ',';
      out += kSpace[pick(4)];
      out += kKeys[pick(std::size(kKeys))];
      out += kSpace[pick(4)];
      out += ':';
      out += kSpace[pick(4)];
      out += RandomJsonValue(rng, depth + 1);
    }
    out += kSpace[pick(4)];
    out += '}';
  } else if (kind == 1) {
    out += '[';
    const size_t n = pick(4);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out += ',';
      out += kSpace[pick(4)];
      out += RandomJsonValue(rng, depth + 1);
    }
    out += kSpace[pick(4)];
    out += ']';
  } else {
    out += kScalars[pick(std::size(kScalars))];
  }
  return out;
}

// A well-formed genesis document of up to `accounts` accounts: a
// configuration of either layout, the header members, and accounts with
// hex names of each form, balances, nonces, code and storage; compact or
// indented.
inline std::string RandomGenesisText(std::mt19937& rng, size_t accounts) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto hex = [&](size_t digits) {
    std::string s;
    for (size_t i = 0; i < digits; ++i) s += "0123456789abcdef"[pick(16)];
    return s;
  };
  const bool indented = pick(2) == 0;
  const std::string nl = indented ? "\n" : "", in1 = indented ? "  " : "", in2 = indented ? "    " : "",
                    in3 = indented ? "      " : "", sp = indented ? " " : "";
  static const char* const kConfigs[] = {
      R"({"networkId": 66372, "chainId": 66372, "eip155Block": 0, "tamber": {"targetSpacing": 60}})",
      R"({"chainId": 1, "homesteadBlock": 0, "eip158Block": 0, "byzantiumBlock": 0})",
      R"({"chainId": 7, "supportedProtocolVersions": [66, 65]})", R"(null)"};
  std::string doc = "{" + nl;
  doc += in1 + R"("config":)" + sp + kConfigs[pick(std::size(kConfigs))] + "," + nl;
  doc += in1 + R"("difficulty":)" + sp + (pick(2) ? R"("0x20000")" : "131072") + "," + nl;
  doc += in1 + R"("gasLimit":)" + sp + R"("0x)" + hex(6) + R"(")" + "," + nl;
  doc += in1 + R"("alloc":)" + sp + "{";
  const size_t n = pick(accounts + 1);
  for (size_t a = 0; a < n; ++a) {
    doc += (a > 0 ? "," : "") + nl + in2;
    switch (pick(4)) {
      case 0:
        doc += R"("0x)" + hex(40) + R"(")";
        break;
      case 1:
        doc += R"("\u0061)" + hex(39) + R"(")";
        break;
      default:
        doc += '"' + hex(40) + '"';
        break;
    }
    doc += ":" + sp + "{" + nl + in3 + R"("balance":)" + sp + R"("0x)" + hex(1 + pick(20)) + R"(")";
    if (pick(3) == 0) doc += "," + nl + in3 + R"("nonce":)" + sp + std::to_string(pick(1000));
    if (pick(3) == 0) doc += "," + nl + in3 + R"("code":)" + sp + R"("0x)" + hex(2 * pick(40)) + R"(")";
    if (pick(3) == 0) {
      doc += "," + nl + in3 + R"("storage":)" + sp + "{";
      const size_t slots = pick(4);
      for (size_t s = 0; s < slots; ++s) {
        doc += (s > 0 ? "," + sp : "") + R"("0x)" + hex(64) + R"(":)" + sp + R"("0x)" +
               hex(2 * (1 + pick(32))) + '"';
      }
      doc += "}";
    }
    doc += nl + in2 + "}";
  }
  doc += nl + in1 + "}" + nl + "}" + nl;
  return doc;
}

// `text` with one byte changed, inserted or removed; the bytes put in are
// those the grammar turns on.
inline std::string CorruptJsonText(std::mt19937& rng, std::string text) {
  static const char kBytes[] = {'"',    '\\',   ',',    ':',    '[',    ']',    '{',    '}',
                                ' ',    '\n',   '\x01', '\x1f', 'x',    '0',    '1',    '-',
                                '.',    'e',    'u',    't',    'n',    'a',    '\x80', '\xbf',
                                '\xc0', '\xc3', '\xe2', '\xed', '\xf0', '\xf5', '\xff', '\0'};
  if (text.empty()) return std::string(1, kBytes[rng() % sizeof kBytes]);
  const size_t at = rng() % text.size();
  switch (rng() % 3) {
    case 0:
      text[at] = kBytes[rng() % sizeof kBytes];
      break;
    case 1:
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), kBytes[rng() % sizeof kBytes]);
      break;
    default:
      text.erase(at, 1);
      break;
  }
  return text;
}

}  // namespace quenbar::testutil
