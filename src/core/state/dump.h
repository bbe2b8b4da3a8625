// Dumping a state: its accounts in hashed-key order, each with balance,
// nonce, storage root, code hash and optionally code and storage, handed to
// a collector. Two collectors: Dump, one in-memory document written as
// indented JSON, and iterativeDump, one JSON object per line to a stream.
//
// The document:
//   {"root": <64 hex digits, no 0x>,
//    "accounts": {<EIP-55 address, or "pre(0x<hashed key>)">: account, ...},
//    "next": <base64 of the key to continue from; left out when none>}
// An account:
//   {"balance": <decimal string>, "nonce": n, "root": 0x.., "codeHash": 0x..,
//    "code": 0x.. (left out when empty),
//    "storage": {<0x slot key>: <value hex without 0x>} (left out when empty),
//    "address": 0x.. (left out when the preimage is missing),
//    "key": 0x<hashed key>}
// Object keys are in ascending byte order. The stream form's first line is
// {"root":"0x.."}, then one account object per line.
//
// A missing address preimage never fails a dump: the account is keyed by its
// hashed key (or left out with OnlyWithAddresses) and counted in one closing
// warning; a slot whose key preimage is missing is listed under the zero
// key. Nothing is printed unless the caller hands over a stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "common/bytes.h"
#include "common/types.h"

namespace quenbar::state {

struct DumpConfig {
  bool SkipCode = false;           // do not load code
  bool SkipStorage = false;        // do not walk storage tries
  bool OnlyWithAddresses = false;  // leave out accounts whose address preimage is missing
  common::Bytes Start;             // hashed key of the first account (at least this)
  uint64_t Max = 0;                // accounts handed over before stopping; 0: no limit
};

struct DumpAccount {
  std::string Balance;  // decimal
  uint64_t Nonce = 0;
  common::Bytes Root;
  common::Bytes CodeHash;
  common::Bytes Code;
  // Slot key to the stored content in hex without prefix.
  std::map<common::Hash, std::string> Storage;
  std::optional<common::Address> Address;
  common::Bytes AddressHash;

  // Appends the compact JSON object.
  void AppendJSON(std::string& out) const;
};

class DumpCollector {
 public:
  virtual ~DumpCollector() = default;
  // `address` is absent when the account's preimage is missing.
  virtual void OnAccount(const std::optional<common::Address>& address, const DumpAccount& account) = 0;
  virtual void OnRoot(const common::Hash& root) = 0;
};

// The whole-state document.
struct Dump final : DumpCollector {
  std::string Root;
  std::map<std::string, DumpAccount> Accounts;
  common::Bytes Next;

  void OnAccount(const std::optional<common::Address>& address, const DumpAccount& account) override;
  void OnRoot(const common::Hash& root) override;
  // Compact JSON text of the document.
  [[nodiscard]] std::string JSON() const;
};

// A JSON stream writer: each value written is followed by a newline. HTML
// characters are escaped and values are compact unless set otherwise. The
// stream must outlive the writer; write failures are the stream's state.
class JSONStreamWriter {
 public:
  explicit JSONStreamWriter(std::ostream& out) : out_(out) {}

  // Writes one value given as compact JSON text.
  void Encode(std::string_view json);
  void SetEscapeHTML(bool on) noexcept { escapeHTML_ = on; }
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }

 private:
  std::ostream& out_;
  bool escapeHTML_ = true;
  std::string prefix_, indent_;
};

// Writes each account the moment it is collected.
class iterativeDump final : public DumpCollector {
 public:
  // `encoder` must outlive the collector.
  explicit iterativeDump(JSONStreamWriter& encoder) noexcept : Encoder(encoder) {}

  void OnAccount(const std::optional<common::Address>& address, const DumpAccount& account) override;
  void OnRoot(const common::Hash& root) override;

  void Encode(std::string_view json) { Encoder.Encode(json); }
  void SetEscapeHTML(bool on) noexcept { Encoder.SetEscapeHTML(on); }
  void SetIndent(std::string prefix, std::string indent) { Encoder.SetIndent(std::move(prefix), std::move(indent)); }

  JSONStreamWriter& Encoder;
};

// Standard base64 with padding (RFC 4648), the JSON form of "next".
[[nodiscard]] std::string Base64(common::BytesView b);

}  // namespace quenbar::state
