#include "core/types/state_account.h"

#include <algorithm>

#include "core/types/hashes.h"

namespace quenbar::types {

namespace {

// A minimal strict reader for the two account lists; the general decoder
// replaces it.
struct Reader {
  common::BytesView in;

  // Splits the next item; content without header. `list` tells its kind.
  Result<common::BytesView> Next(bool& list, bool& single) {
    if (in.empty()) return Unexpected(Error::New("rlp: too few elements"));
    uint8_t b = in[0];
    size_t head = 1, size = 0;
    single = false;
    list = b >= 0xc0;
    uint8_t base = list ? 0xc0 : 0x80;
    if (b < 0x80) {
      single = true;
      head = 0;
      size = 1;
    } else if (b - base < 56) {
      size = b - base;
    } else {
      size_t k = b - base - 55;
      if (in.size() < 1 + k) return Unexpected(Error::New("rlp: value size exceeds available input length"));
      if (in[1] == 0) return Unexpected(Error::New("rlp: non-canonical size information"));
      for (size_t i = 0; i < k; ++i) size = size << 8 | in[1 + i];
      if (size < 56) return Unexpected(Error::New("rlp: non-canonical size information"));
      head = 1 + k;
    }
    if (in.size() - head < size) return Unexpected(Error::New("rlp: value size exceeds available input length"));
    if (!list && !single && size == 1 && in[head] < 0x80) {
      return Unexpected(Error::New("rlp: non-canonical size information"));
    }
    auto content = in.subspan(head, size);
    in = in.subspan(head + size);
    return content;
  }

  Result<common::BytesView> String() {
    bool list, single;
    ASSIGN_OR_RETURN(auto c, Next(list, single));
    if (list) return Unexpected(Error::New("rlp: expected input string or byte"));
    return c;
  }

  Result<common::BytesView> Integer(size_t max) {
    ASSIGN_OR_RETURN(auto c, String());
    if (c.size() > max) return Unexpected(Error::New("rlp: input string too long"));
    if (!c.empty() && c[0] == 0) return Unexpected(Error::New("rlp: non-canonical integer (leading zero bytes)"));
    return c;
  }

  Result<uint64_t> Uint64() {
    ASSIGN_OR_RETURN(auto c, Integer(8));
    uint64_t v = 0;
    for (uint8_t x : c) v = v << 8 | x;
    return v;
  }

  Result<uint256::Int> Uint256() {
    ASSIGN_OR_RETURN(auto c, Integer(32));
    return uint256::FromBytes(c);
  }
};

// Opens the one list that must make up all of `enc`.
Result<Reader> OpenList(common::BytesView enc) {
  Reader outer{enc};
  bool list, single;
  ASSIGN_OR_RETURN(auto content, outer.Next(list, single));
  if (!list) return Unexpected(Error::New("rlp: expected input list"));
  if (!outer.in.empty()) return Unexpected(Error::New("rlp: input contains more than one value"));
  return Reader{content};
}

Result<void> Finish(const Reader& r) {
  if (!r.in.empty()) return Unexpected(Error::New("rlp: input list has too many elements"));
  return {};
}

// The four items every account form writes.
void WriteAccount(rlp::EncoderBuffer& w, uint64_t nonce, const std::optional<uint256::Int>& balance,
                  common::BytesView root, common::BytesView codeHash) {
  size_t l = w.List();
  w.WriteUint64(nonce);
  if (balance) {
    w.WriteUint256(*balance);
  } else {
    w.WriteBytes({});
  }
  w.WriteBytes(root);
  w.WriteBytes(codeHash);
  w.ListEnd(l);
}

common::BytesView View(const std::optional<common::Bytes>& b) {
  return b ? common::BytesView(*b) : common::BytesView();
}

// The four items of either form; the full form's root must be 32 bytes.
Result<SlimAccount> DecodeAccountList(common::BytesView enc, bool hashRoot) {
  ASSIGN_OR_RETURN(Reader r, OpenList(enc));
  SlimAccount a;
  ASSIGN_OR_RETURN(a.Nonce, r.Uint64());
  ASSIGN_OR_RETURN(a.Balance, r.Uint256());
  ASSIGN_OR_RETURN(auto root, r.String());
  if (hashRoot && root.size() != common::HashLength) {
    return Unexpected(common::Errorf("rlp: input string has wrong size {}, want 32 for common.Hash", root.size()));
  }
  a.Root.assign(root.begin(), root.end());
  ASSIGN_OR_RETURN(auto code, r.String());
  a.CodeHash.assign(code.begin(), code.end());
  RETURN_IF_ERROR(Finish(r));
  return a;
}

}  // namespace

Result<void> StateAccount::EncodeRLP(rlp::EncoderBuffer& w) const {
  WriteAccount(w, Nonce, Balance, Root.View(), View(CodeHash));
  return {};
}

Result<void> SlimAccount::EncodeRLP(rlp::EncoderBuffer& w) const {
  WriteAccount(w, Nonce, Balance, Root, CodeHash);
  return {};
}

common::Bytes FullAccountEncoding(const StateAccount& account) {
  rlp::EncoderBuffer w;
  (void)account.EncodeRLP(w);
  return w.ToBytes();
}

Result<StateAccount> DecodeFullAccount(common::BytesView enc) {
  ASSIGN_OR_RETURN(SlimAccount raw, DecodeAccountList(enc, true));
  return StateAccount{raw.Nonce, std::move(raw.Balance), common::BytesToHash(raw.Root), std::move(raw.CodeHash)};
}

common::Bytes SlimAccountRLP(const StateAccount& account) {
  common::BytesView root = account.Root == EmptyRootHash ? common::BytesView() : account.Root.View();
  common::BytesView code = View(account.CodeHash);
  if (std::ranges::equal(code, EmptyCodeHash.View())) code = {};
  rlp::EncoderBuffer w;
  WriteAccount(w, account.Nonce, account.Balance, root, code);
  return w.ToBytes();
}

Result<StateAccount> FullAccount(common::BytesView slim) {
  ASSIGN_OR_RETURN(SlimAccount raw, DecodeAccountList(slim, false));
  StateAccount a{raw.Nonce, std::move(raw.Balance), EmptyRootHash, EmptyCodeHash.Bytes()};
  if (!raw.Root.empty()) a.Root = common::BytesToHash(raw.Root);
  if (!raw.CodeHash.empty()) a.CodeHash = std::move(raw.CodeHash);
  return a;
}

Result<common::Bytes> FullAccountRLP(common::BytesView slim) {
  ASSIGN_OR_RETURN(StateAccount a, FullAccount(slim));
  return FullAccountEncoding(a);
}

}  // namespace quenbar::types
