/*
 * Walks the account trie of a StateDB and turns each account into a DumpAccount for a collector,
 * and serialises collected accounts as JSON. DumpToCollector drives the walk. It reports the root
 * first, then each account in iterator order, then stops at the end or at the configured maximum;
 * in the latter case it returns the key to resume from. Dump gathers accounts into maps for one
 * document. iterativeDump writes each account at once through JSONStreamWriter, which can undo the
 * writer's HTML escapes and re-indent.
 */
#include "core/state/dump.h"

#include <chrono>

#include "common/display.h"
#include "common/hexutil/hexutil.h"
#include "core/state/state_object.h"
#include "core/state/statedb.h"
#include "json/writer.h"
#include "log/log.h"
#include "rlp/raw.h"
#include "trie/iterator.h"

namespace quenbar::state {

namespace {

// Progress of a long dump is logged at most this often.
constexpr auto kProgressInterval = std::chrono::seconds(8);

// Elapsed time since `start` in nanoseconds, wrapped for readable logging.
common::PrettyDuration since(std::chrono::steady_clock::time_point start) {
  return common::PrettyDuration{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()};
}

// Undoes the writer's escapes of "<", ">" and "&". Every backslash in the
// writer's output starts an escape, so pairs are copied whole and an escaped
// backslash is never mistaken for the start of one.
std::string unescapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // An ordinary character, or a trailing lone backslash, is copied as it is.
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    // Near the end of the input the substring can be shorter than six characters; it then matches
    // none of the three escapes.
    std::string_view esc = json.substr(i, 6);
    if (esc == "\\u003c") {
      out += '<';
    } else if (esc == "\\u003e") {
      out += '>';
    } else if (esc == "\\u0026") {
      out += '&';
    } else {
      // Any other escape is copied as its two-character pair and both characters are skipped. For
      // example, an escaped backslash followed by "u003c" stays as written.
      out.append(json.substr(i, 2));
      ++i;
      continue;
    }
    // Together with the loop's own increment this skips all six characters of the matched escape.
    i += 5;
  }
  return out;
}

}  // namespace

// Each 3-byte group becomes four characters, and a remainder of one or two bytes is padded to
// four. For example, 4 bytes give one full group plus one byte, which is "XY==", so 8 characters,
// matching the reserve of (4+2)/3*4.
std::string Base64(common::BytesView b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // The three bytes form a 24-bit value, read as four 6-bit alphabet indices from the high bits
  // down.
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    // The missing low bytes count as zero, so a 1-byte rest yields two characters and "==", and a
    // 2-byte rest yields three characters and "=".
    uint32_t v = uint32_t{b[i]} << 16 | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void DumpAccount::AppendJSON(std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  w.Key("balance");
  w.String(Balance);
  w.Key("nonce");
  w.Uint(Nonce);
  w.Key("root");
  w.String(hexutil::Encode(Root));
  w.Key("codeHash");
  w.String(hexutil::Encode(CodeHash));
  if (!Code.empty()) {
    w.Key("code");
    w.String(hexutil::Encode(Code));
  }
  if (!Storage.empty()) {
    w.Key("storage");
    w.BeginObject();
    // Slot keys are written in the std::map's ascending Hash order.
    for (const auto& [key, value] : Storage) {
      w.Key(key.Hex());
      w.String(value);
    }
    w.EndObject();
  }
  if (Address) {
    w.Key("address");
    w.String(Address->LowerHex());
  }
  if (!AddressHash.empty()) {
    w.Key("key");
    w.String(hexutil::Encode(AddressHash));
  }
  w.EndObject();
}

// The root is stored as hex without a prefix, unlike the stream form's OnRoot.
void Dump::OnRoot(const common::Hash& root) { Root = common::Bytes2Hex(root.View()); }

void Dump::OnAccount(const std::optional<common::Address>& address, const DumpAccount& account) {
  // An account without a preimage is keyed by its hashed key in "pre(...)", so it still gets a
  // unique key in the map.
  std::string key = address ? address->Hex() : "pre(" + hexutil::Encode(account.AddressHash) + ")";
  // A repeated key replaces the earlier account.
  Accounts.insert_or_assign(std::move(key), account);
}

std::string Dump::JSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("root");
  w.String(Root);
  w.Key("accounts");
  w.BeginObject();
  std::string text;
  for (const auto& [key, account] : Accounts) {
    w.Key(key);
    text.clear();
    account.AppendJSON(text);
    // Each account is serialised separately and embedded as raw JSON; `text` is reused to avoid a
    // new buffer per account.
    w.RawValue(text);
  }
  w.EndObject();
  // The resume key appears only when the walk stopped early with accounts left.
  if (!Next.empty()) {
    w.Key("next");
    w.String(Base64(Next));
  }
  w.EndObject();
  return out;
}

void JSONStreamWriter::Encode(std::string_view json) {
  // The writer's output is HTML-escaped, so turning escaping off means undoing those escapes after
  // the fact.
  std::string text = escapeHTML_ ? std::string(json) : unescapeHTML(json);
  if (!prefix_.empty() || !indent_.empty()) text = json::Indent(text, prefix_, indent_);
  text += '\n';
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void iterativeDump::OnRoot(const common::Hash& root) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("root");
  w.String(root.Hex());
  w.EndObject();
  Encoder.Encode(out);
}

void iterativeDump::OnAccount(const std::optional<common::Address>& address, const DumpAccount& account) {
  std::string out;
  // DumpToCollector already sets the account's address to the argument, so normally no copy is
  // made; a copy is taken only when the two differ.
  if (account.Address == address) {
    account.AppendJSON(out);
  } else {
    DumpAccount copy = account;
    copy.Address = address;
    copy.AppendJSON(out);
  }
  Encoder.Encode(out);
}

common::Bytes StateDB::DumpToCollector(DumpCollector& collector, const DumpConfig* conf) {
  // A committed StateDB refuses the dump and returns an empty resume key.
  if (refusedAfterCommit()) return {};
  const DumpConfig none;
  // A null config means all defaults: code and storage included, no address filter, starting from
  // the beginning, no limit.
  if (conf == nullptr) conf = &none;
  const auto start = std::chrono::steady_clock::now();
  auto logged = start;
  uint64_t accounts = 0, missingPreimages = 0;

  const common::Hash root = trie_->Hash();
  log::Info("Trie dumping started", "root", root);
  collector.OnRoot(root);

  // The walk starts at the first hashed key not below `Start`.
  auto nodeIt = trie_->NodeIterator(conf->Start);
  if (!nodeIt) {
    log::Error("Trie dumping error", "err", nodeIt.error());
    return {};
  }
  common::Bytes next;
  trie::Iterator it = trie::NewIterator(std::move(*nodeIt));
  while (it.Next()) {
    auto data = types::DecodeFullAccount(it.Value);
    // The account trie holds only account records; anything else means
    // its contents are broken.
    if (!data) common::Fatal(data.error().Message());
    DumpAccount account;
    account.Balance = data->Balance ? data->Balance->String() : "0";
    account.Nonce = data->Nonce;
    account.Root = data->Root.Bytes();
    account.CodeHash = data->CodeHash.value_or(common::Bytes{});
    account.AddressHash = it.Key;

    std::optional<common::Address> address;
    // An account whose preimage is missing is counted even when it is then skipped by
    // OnlyWithAddresses.
    if (common::Bytes preimage = trie_->GetKey(it.Key); preimage.empty()) {
      ++missingPreimages;
      if (conf->OnlyWithAddresses) continue;
    } else {
      address = common::BytesToAddress(preimage);
      account.Address = address;
    }
    // A temporary state object over the decoded data loads the code and storage trie the same way
    // the state does.
    stateObject obj(this, address.value_or(common::Address{}), &*data);
    if (!conf->SkipCode) {
      if (Code code = obj.GetCode()) account.Code = *code;
    }
    if (!conf->SkipStorage) {
      auto storageTrie = obj.getTrie();
      // A storage failure skips the whole account: it is neither collected nor counted toward Max.
      if (!storageTrie) {
        log::Error("Failed to load storage trie", "err", storageTrie.error());
        continue;
      }
      auto storageIt = (*storageTrie)->NodeIterator({});
      if (!storageIt) {
        log::Error("Failed to create trie iterator", "err", storageIt.error());
        continue;
      }
      trie::Iterator slots = trie::NewIterator(std::move(*storageIt));
      while (slots.Next()) {
        auto content = rlp::Split(slots.Value);
        if (!content) {
          log::Error("Failed to decode the value returned by iterator", "error", content.error());
          continue;
        }
        // Slots whose key preimage is missing share the zero key.
        account.Storage.insert_or_assign(common::BytesToHash(trie_->GetKey(slots.Key)),
                                         common::Bytes2Hex(content->content));
      }
    }
    collector.OnAccount(address, account);
    ++accounts;

    // Progress is logged at most once per interval, measured from the last log line and not from
    // the start.
    if (auto now = std::chrono::steady_clock::now(); now - logged > kProgressInterval) {
      log::Info("Trie dumping in progress", "at", hexutil::Encode(it.Key), "accounts", accounts, "elapsed",
                since(start));
      logged = now;
    }
    // For example, with Max 2, after the second account the iterator advances once more. The third
    // key, if any, becomes the resume key, and a later dump with Start set to it continues there.
    // If there is no third key, the resume key stays empty.
    if (conf->Max > 0 && accounts >= conf->Max) {
      if (it.Next()) next = it.Key;
      break;
    }
  }
  // An iterator error is logged, but the accounts collected so far and the resume key are still
  // returned.
  if (auto r = it.Err; !r) log::Error("Trie dumping error", "err", r.error());
  if (missingPreimages > 0) log::Warn("Dump incomplete due to missing preimages", "missing", missingPreimages);
  log::Info("Trie dumping complete", "accounts", accounts, "elapsed", since(start));
  return next;
}

state::Dump StateDB::RawDump(const DumpConfig* conf) {
  state::Dump dump;
  // The resume key is stored in the document so JSON() can emit it as "next".
  dump.Next = DumpToCollector(dump, conf);
  return dump;
}

// The compact document is re-indented with four spaces for display.
std::string StateDB::Dump(const DumpConfig* conf) { return json::Indent(RawDump(conf).JSON(), "", "    "); }

void StateDB::IterativeDump(const DumpConfig* conf, JSONStreamWriter& output) {
  // The stream form writes no resume key, so the returned key is discarded.
  iterativeDump collector(output);
  (void)DumpToCollector(collector, conf);
}

}  // namespace quenbar::state
