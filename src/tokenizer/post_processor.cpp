/*
 * Turns a JSON post_processor definition into a list of pieces and uses it to rebuild an encoding
 * with special tokens around the text. Both supported kinds, BertProcessing and
 * TemplateProcessing, end up as the same TemplateProcessor: the parsing functions report malformed
 * input, and process then just walks the pieces and has no way to fail. added_tokens gives the
 * number of tokens process will insert, so a caller can subtract it from a length limit
 * beforehand.
 */
#include "tokenizer/post_processor.h"

#include <map>

#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"

namespace vesk::tok {
namespace {

// One step of a single-sequence template: special tokens, or the text itself.
struct Piece {
  // For a sequence piece ids and tokens stay empty and only type_id counts; otherwise both lists
  // have the same length.
  bool is_sequence;
  uint32_t type_id;
  std::vector<uint32_t> ids;
  std::vector<std::string> tokens;
};

class TemplateProcessor final : public PostProcessor {
 public:
  explicit TemplateProcessor(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    for (const auto& p : pieces_) {
      // Counted once, since the pieces don't change afterwards; cls, text, sep gives 1 + 0 + 1 =
      // 2.
      if (!p.is_sequence) added_ += p.ids.size();
    }
  }

  size_t added_tokens() const override { return added_; }

  void process(Encoding& encoding, bool add_special_tokens) const override {
    if (!add_special_tokens) {
      for (const auto& p : pieces_) {
        // Without special tokens the ids stay as they are, but the text still gets the type id its
        // template piece names.
        if (p.is_sequence) std::fill(encoding.type_ids.begin(), encoding.type_ids.end(), p.type_id);
      }
      return;
    }
    Encoding out;
    const size_t n = encoding.ids.size() + added_;
    out.ids.reserve(n);
    out.type_ids.reserve(n);
    out.tokens.reserve(n);
    out.attention_mask.reserve(n);
    out.special_tokens_mask.reserve(n);
    for (const auto& p : pieces_) {
      if (p.is_sequence) {
        out.ids.insert(out.ids.end(), encoding.ids.begin(), encoding.ids.end());
        out.type_ids.insert(out.type_ids.end(), encoding.ids.size(), p.type_id);
        // The strings are moved, not copied, because out replaces encoding at the end.
        // encoding.tokens may be empty when the caller left the strings out; then only the special
        // tokens' strings land in out.tokens.
        std::move(encoding.tokens.begin(), encoding.tokens.end(), std::back_inserter(out.tokens));
        out.attention_mask.insert(out.attention_mask.end(), encoding.attention_mask.begin(),
                                  encoding.attention_mask.end());
        out.special_tokens_mask.insert(out.special_tokens_mask.end(), encoding.special_tokens_mask.begin(),
                                       encoding.special_tokens_mask.end());
      } else {
        out.ids.insert(out.ids.end(), p.ids.begin(), p.ids.end());
        out.type_ids.insert(out.type_ids.end(), p.ids.size(), p.type_id);
        out.tokens.insert(out.tokens.end(), p.tokens.begin(), p.tokens.end());
        // Special tokens get attention like text and are marked 1 in special_tokens_mask, where
        // the text keeps its own values.
        out.attention_mask.insert(out.attention_mask.end(), p.ids.size(), 1);
        out.special_tokens_mask.insert(out.special_tokens_mask.end(), p.ids.size(), 1);
      }
    }
    encoding = std::move(out);
  }

 private:
  std::vector<Piece> pieces_;
  size_t added_ = 0;
};

Result<std::pair<std::string, uint32_t>> named_id(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  // The size test comes before the element accesses, so both elements exist when they are read;
  // the range test keeps the cast below from dropping high bits: 4294967295 passes, 4294967296
  // fails.
  if (it == value.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() || !json::as_count((*it)[1]) ||
      *json::as_count((*it)[1]) > UINT32_MAX) {
    return fail(std::string("BertProcessing: ") + key + " must be [token, id]");
  }
  return std::make_pair((*it)[0].get<std::string>(), static_cast<uint32_t>(*json::as_count((*it)[1])));
}

Result<std::vector<Piece>> template_pieces(const nlohmann::json& value) {
  auto specials = value.find("special_tokens");
  if (specials == value.end() || !specials->is_object()) return fail("TemplateProcessing: special_tokens missing");
  auto single = value.find("single");
  if (single == value.end() || !single->is_array()) return fail("TemplateProcessing: single must be an array");
  std::vector<Piece> pieces;
  for (const auto& item : *single) {
    // A piece is an object whose single key names its kind, such as {"SpecialToken": {"id":
    // "[CLS]", "type_id": 0}}, so begin() reaches all of it.
    if (!item.is_object() || item.size() != 1) return fail("TemplateProcessing: bad template piece");
    const auto entry = item.begin();
    const std::string& kind = entry.key();
    const nlohmann::json& body = entry.value();
    if (!body.is_object()) return fail("TemplateProcessing: bad template piece");
    auto id = json::required_string(body, "id");
    auto type_id = json::optional_count(body, "type_id", 0);
    if (!id || !type_id) return fail("TemplateProcessing: bad template piece");
    Piece piece{kind == "Sequence", static_cast<uint32_t>(*type_id), {}, {}};
    if (kind == "Sequence") {
      if (*id != "A") return fail("TemplateProcessing: single template may only hold sequence A");
    } else if (kind == "SpecialToken") {
      auto special = specials->find(*id);
      if (special == specials->end() || !special->is_object())
        return fail("TemplateProcessing: missing special token " + *id);
      auto ids = special->find("ids");
      auto tokens = special->find("tokens");
      // ids and tokens are parallel lists, read by one index below, so unequal lengths are
      // refused; one special token may stand for several ids.
      if (ids == special->end() || tokens == special->end() || !ids->is_array() || !tokens->is_array() ||
          ids->size() != tokens->size()) {
        return fail("TemplateProcessing: special token " + *id + " needs as many ids as tokens");
      }
      for (size_t i = 0; i < ids->size(); ++i) {
        const auto count = json::as_count((*ids)[i]);
        if (!count || *count > UINT32_MAX || !(*tokens)[i].is_string()) {
          return fail("TemplateProcessing: bad special token " + *id);
        }
        piece.ids.push_back(static_cast<uint32_t>(*count));
        piece.tokens.push_back((*tokens)[i].get<std::string>());
      }
    } else {
      return fail("TemplateProcessing: unknown template piece " + kind);
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> post_processor_from_json(const nlohmann::json& value) {
  // Null is success with an empty pointer, which callers must test before use.
  if (value.is_null()) return std::unique_ptr<PostProcessor>();
  if (!value.is_object()) return fail("post_processor must be an object");
  auto type = json::required_string(value, "type");
  if (!type) return forward_error(std::move(type));
  if (*type == "BertProcessing") {
    auto sep = named_id(value, "sep");
    auto cls = named_id(value, "cls");
    if (!sep) return forward_error(std::move(sep));
    if (!cls) return forward_error(std::move(cls));
    std::vector<Piece> pieces;
    // The text sits between cls and sep, all with type id 0: ids 7 8 with cls 101 and sep 102
    // become 101 7 8 102.
    pieces.push_back(Piece{false, 0, {cls->second}, {cls->first}});
    pieces.push_back(Piece{true, 0, {}, {}});
    pieces.push_back(Piece{false, 0, {sep->second}, {sep->first}});
    return std::unique_ptr<PostProcessor>(std::make_unique<TemplateProcessor>(std::move(pieces)));
  }
  if (*type == "TemplateProcessing") {
    auto pieces = template_pieces(value);
    if (!pieces) return forward_error(std::move(pieces));
    return std::unique_ptr<PostProcessor>(std::make_unique<TemplateProcessor>(std::move(pieces).value()));
  }
  return fail("unsupported post_processor: " + *type);
}

}  // namespace vesk::tok
