/*
 * Publishes the search core to JavaScript as functions on one object, searchCore. Each callback
 * runs inside guard_callback and follows the same path: read and check the arguments, call into
 * the search namespace, then write the result as JavaScript values. The first failure ends the
 * callback and is passed on as a BindingError. Terms are unsigned 32-bit numbers natively but
 * cross the border as Int32Array with the same bits. Parallel lists are compared in size before
 * use, and typed arrays are built from byte views of native vectors.
 */
#include "binding/search_exports.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/processor_count.h"
#include "binding/callback_guard.h"
#include "binding/search_source.h"
#include "binding/search_values.h"
#include "binding/write_results.h"
#include "search/batch_encoder.h"
#include "search/document_entries.h"
#include "search/document_order.h"
#include "search/feedback_words.h"
#include "search/hit_order.h"
#include "search/hybrid_fusion.h"
#include "search/posting_row.h"
#include "search/query_processor.h"
#include "search/ranking_formulas.h"
#include "search/row_merge.h"

namespace vesk::binding {
namespace {

// Shared by the checks on argument shape and range, so that these report InvalidArg, while errors
// returned by the search code's merging, splitting and decoding go through generic_failure.
Failure<BindingError> invalid(std::string message) {
  return fail_with(BindingError{ErrorStatus::InvalidArg, std::move(message), {}});
}

// Views a vector's elements as raw bytes in memory order, as make_typed_array takes them: three
// 32-bit numbers give a span of 12 bytes. Nothing is copied, so the vector must outlive the span
// and must not be resized while it is in use. An empty vector gives an empty span.
template <typename T>
std::span<const std::uint8_t> as_bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// Copies an Int32Array into unsigned terms, bit for bit: -1 becomes 4294967295 and 7 stays 7. The
// result owns its numbers, so it does not depend on the JavaScript array after the return. `what`
// names the value in read_int32s's errors.
BindingResult<std::vector<std::uint32_t>> terms_of(napi_env env, napi_value value, const char* what) {
  auto terms = read_int32s(env, value, what);
  if (!terms) return forward_error(std::move(terms));
  std::vector<std::uint32_t> out(terms->size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>((*terms)[i]);
  return out;
}

// Reads a property and converts it in one step, using the property's name for both the lookup and
// the conversion error. Either step's failure is forwarded as it is.
BindingResult<double> number_field(napi_env env, napi_value object, const char* name) {
  auto value = read_field(env, object, name);
  if (!value) return forward_error(std::move(value));
  return read_number(env, *value, name);
}

// An outer failure means the settings could not be read or are out of range; a success holding no
// settings means the value was undefined or null. Callers must test both levels: js_search accepts
// the empty case as no feedback, while js_feedback_words rejects it.
BindingResult<std::optional<search::FeedbackSettings>> read_feedback(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return fail_with(pending_or(env, napi_generic_failure, "feedback"));
  if (type == napi_null || type == napi_undefined) return std::optional<search::FeedbackSettings>{};
  auto documents = number_field(env, value, "documents");
  if (!documents) return forward_error(std::move(documents));
  auto terms = number_field(env, value, "terms");
  if (!terms) return forward_error(std::move(terms));
  auto weight = number_field(env, value, "weight");
  if (!weight) return forward_error(std::move(weight));
  // Accepts whole numbers from 1 to 1000000, which the casts to 32 bits below hold exactly: 10
  // passes, 2.5 fails because its floor is 2, and NaN fails the first comparison. The weight's
  // range test is negated as a whole for the same reason, since NaN would slip through a test for
  // being below 0 or above 1.
  auto whole = [](double x) { return x >= 1 && x <= 1e6 && std::floor(x) == x; };
  if (!whole(*documents) || !whole(*terms) || !(*weight >= 0 && *weight <= 1)) {
    return invalid("feedback must be { documents, terms, weight } with whole counts and a weight from 0 to 1");
  }
  return std::optional<search::FeedbackSettings>{
      search::FeedbackSettings{static_cast<std::uint32_t>(*documents), static_cast<std::uint32_t>(*terms), *weight}};
}

// Builds { vesk, bm25, words }, with one { index, weight, count, vesk, bm25 } per word. The words
// array is built first, but its result is handed to set_field unexamined, so a failure in it comes
// back through `done` like that of any other field.
BindingResult<napi_value> write_explanation(napi_env env, const search::Explanation& e) {
  auto explained = new_object(env);
  if (!explained) return explained;
  auto words =
      write_array(env, e.words, [](napi_env env, const search::WordExplanation& w) -> BindingResult<napi_value> {
        auto word = new_object(env);
        if (!word) return word;
        // Each later field is set only while `done` holds, so the first failure stops the chain
        // and is the one reported.
        BindingStatus done = set_field(env, *word, "index", make_number(env, static_cast<double>(w.term)));
        if (done) done = set_field(env, *word, "weight", make_number(env, w.weight));
        if (done) done = set_field(env, *word, "count", make_number(env, static_cast<double>(w.count)));
        if (done) done = set_field(env, *word, "vesk", make_number(env, w.vesk));
        if (done) done = set_field(env, *word, "bm25", make_number(env, w.bm25));
        if (!done) return forward_error(std::move(done));
        return word;
      });
  BindingStatus done = set_field(env, *explained, "vesk", make_number(env, e.vesk));
  if (done) done = set_field(env, *explained, "bm25", make_number(env, e.bm25));
  if (done) done = set_field(env, *explained, "words", std::move(words));
  if (!done) return forward_error(std::move(done));
  return explained;
}

// Writes the hits in the order given, as { doc, id, score } objects. The explain property is added
// only when asked for; otherwise it is absent rather than undefined, and write_explanation is not
// run.
BindingResult<napi_value> write_hits(napi_env env, const std::vector<search::SearchHit>& hits, bool explain) {
  return write_array(env, hits, [explain](napi_env env, const search::SearchHit& hit) -> BindingResult<napi_value> {
    auto object = new_object(env);
    if (!object) return object;
    napi_value id = nullptr;
    napi_value doc = nullptr;
    napi_status status = napi_ok;
    // The status is assigned inside the condition so that the message below carries the status of
    // whichever call failed; when the id fails, the second call is skipped. The id goes out as
    // UTF-16 code units with an explicit length, so a U+0000 inside it does not end it.
    if ((status = napi_create_string_utf16(env, hit.id.data(), hit.id.size(), &id)) != napi_ok ||
        (status = napi_create_uint32(env, hit.doc, &doc)) != napi_ok) {
      return napi_failure(status, "Failed to create a hit");
    }
    BindingStatus done = set_field(env, *object, "doc", doc);
    if (done) done = set_field(env, *object, "id", id);
    if (done) done = set_field(env, *object, "score", make_number(env, hit.score));
    if (done && explain) done = set_field(env, *object, "explain", write_explanation(env, hit.explanation));
    if (!done) return forward_error(std::move(done));
    return object;
  });
}

// search(request, source): the request object carries the query (vectorTerms with vectorValues,
// countTerms with counts), the settings (scoring, k, lambda, feedback, explain, prune) and the
// index's statistics (documents, totalLength, dead). All of them are read and checked before the
// source is wrapped, so a bad request fails without the search having started. Property reads can
// run getters, which makes the order of the reads visible to JavaScript.
napi_value js_search(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 2);
    if (!args) return forward_error(std::move(args));
    napi_value request = (*args)[0];
    search::SearchRequest r;
    // Captures `request` by reference and must stay within this callback; a property that is
    // missing is read as undefined and is judged by whichever reader follows.
    auto field = [&](const char* name) { return read_field(env, request, name); };
    auto vector_terms = field("vectorTerms");
    if (!vector_terms) return forward_error(std::move(vector_terms));
    auto vt = terms_of(env, *vector_terms, "vectorTerms");
    if (!vt) return forward_error(std::move(vt));
    r.vector_terms = std::move(*vt);
    auto vector_values = field("vectorValues");
    if (!vector_values) return forward_error(std::move(vector_values));
    auto vv = read_doubles(env, *vector_values, "vectorValues");
    if (!vv) return forward_error(std::move(vv));
    r.vector_values.assign(vv->begin(), vv->end());
    auto count_terms = field("countTerms");
    if (!count_terms) return forward_error(std::move(count_terms));
    auto ct = terms_of(env, *count_terms, "countTerms");
    if (!ct) return forward_error(std::move(ct));
    r.count_terms = std::move(*ct);
    auto counts = field("counts");
    if (!counts) return forward_error(std::move(counts));
    auto cs = read_doubles(env, *counts, "counts");
    if (!cs) return forward_error(std::move(cs));
    r.counts.assign(cs->begin(), cs->end());
    // Entry i of each term list belongs to entry i of its value list, so unequal sizes are refused
    // here. The vector lists and the count lists may differ from each other in length.
    if (r.vector_terms.size() != r.vector_values.size() || r.count_terms.size() != r.counts.size()) {
      return invalid("the query's lists must be of equal length");
    }
    auto scoring = field("scoring");
    if (!scoring) return forward_error(std::move(scoring));
    auto mode = read_utf16(env, *scoring, "scoring");
    if (!mode) return forward_error(std::move(mode));
    // The match is exact and case-sensitive, and there is no default: an unknown word is refused.
    if (*mode == u"vesk") {
      r.scoring = search::Scoring::kVesk;
    } else if (*mode == u"bm25") {
      r.scoring = search::Scoring::kBm25;
    } else if (*mode == u"hybrid") {
      r.scoring = search::Scoring::kHybrid;
    } else {
      return invalid("scoring must be \"vesk\", \"bm25\" or \"hybrid\"");
    }
    auto k = number_field(env, request, "k");
    if (!k) return forward_error(std::move(k));
    // The negated comparison also refuses NaN. Infinity equals its own floor and passes, which is
    // why the next line caps k at 1e15 before the cast: converting a double beyond the range of
    // size_t is undefined. A k of 10 stays 10, and 1e300 becomes 1e15.
    if (!(*k >= 1) || std::floor(*k) != *k) return invalid("k must be a whole number of at least 1");
    r.k = *k > 1e15 ? static_cast<std::size_t>(1e15) : static_cast<std::size_t>(*k);
    auto lambda = number_field(env, request, "lambda");
    if (!lambda) return forward_error(std::move(lambda));
    r.lambda = *lambda;
    auto feedback = field("feedback");
    if (!feedback) return forward_error(std::move(feedback));
    auto settings = read_feedback(env, *feedback);
    if (!settings) return forward_error(std::move(settings));
    r.feedback = *settings;
    // This needs both scoring and feedback, so it can only stand after the two are read. Null or
    // undefined feedback leaves r.feedback empty and passes with any scoring.
    if (r.feedback && r.scoring == search::Scoring::kVesk)
      return invalid("feedback applies to bm25 and hybrid scoring only");
    // Each pair holds a pointer to a flag in the request, so writing through it changes `r`
    // although the pair itself is a copy. An undefined property skips the write and leaves the
    // flag at the value SearchRequest gave it. Null is not treated as absent: it reaches
    // napi_get_value_bool, which converts nothing, and is refused as not a boolean.
    for (auto [name, flag] : {std::pair{"explain", &r.explain}, std::pair{"prune", &r.prune}}) {
      auto value = field(name);
      if (!value) return forward_error(std::move(value));
      bool b = false;
      napi_valuetype type = napi_undefined;
      if (napi_typeof(env, *value, &type) != napi_ok) return fail_with(pending_or(env, napi_generic_failure, name));
      if (type == napi_undefined) continue;
      if (napi_get_value_bool(env, *value, &b) != napi_ok) return invalid(std::string(name) + " must be a boolean");
      *flag = b;
    }
    search::IndexStats stats;
    auto documents = number_field(env, request, "documents");
    if (!documents) return forward_error(std::move(documents));
    auto total = number_field(env, request, "totalLength");
    if (!total) return forward_error(std::move(total));
    stats.documents = *documents;
    stats.total_length = *total;
    auto dead = field("dead");
    if (!dead) return forward_error(std::move(dead));
    auto dead_bytes = read_bytes(env, *dead, "dead");
    if (!dead_bytes) return forward_error(std::move(dead_bytes));
    stats.dead = *dead_bytes;
    // The second argument is the JavaScript side of the index. The source stays a local of this
    // callback because it is needed after the search as well, to ask whether it recorded a
    // failure.
    JsIndexSource source(env, (*args)[1]);
    auto hits = search::search(source, stats, r);
    if (!hits) {
      // A failure recorded by the source takes precedence, so that its own error is delivered
      // instead of the search's. Only without one is the search's error turned into a generic
      // failure.
      if (source.has_failure()) return fail_with(source.take_failure());
      return generic_failure(std::move(hits).error());
    }
    return write_hits(env, *hits, r.explain);
  });
}

// The index's numbers of `terms` (a term's number in documents' entries), from numbersOf(terms as
// an Int32Array) -> Uint32Array of as many.
BindingResult<std::vector<std::uint32_t>> term_numbers(napi_env env, napi_value numbers_of,
                                                       const std::vector<std::uint32_t>& terms) {
  // A failing typeof and a value of another type are answered alike, and numbers_of is called only
  // after this test.
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, numbers_of, &type) != napi_ok || type != napi_function) {
    return invalid("encodeBatch: numbersOf must be a function");
  }
  // The terms keep their bits in an Int32Array, so the function sees 4294967295 as -1. The final 4
  // is the size of one element in bytes and must agree with the array type.
  auto list = make_typed_array(env, napi_int32_array, as_bytes_of(terms), 4);
  if (!list) return forward_error(std::move(list));
  napi_value self = nullptr;
  napi_value result = nullptr;
  napi_status status = napi_get_undefined(env, &self);
  if (status == napi_ok) status = napi_call_function(env, self, numbers_of, 1, &*list, &result);
  // The call runs JavaScript, which may throw; pending_or is given the status and a name to build
  // the error from.
  if (status != napi_ok) return fail_with(pending_or(env, status, "numbersOf"));
  auto numbers = read_uint32s(env, result, "numbersOf's result");
  if (!numbers) return forward_error(std::move(numbers));
  // Later steps pair numbers with terms by position, and df_rises indexes numbers by the terms'
  // count without a check of its own, so a shorter or longer answer must end here.
  if (numbers->size() != terms.size()) return invalid("encodeBatch: numbersOf must give a number per term");
  // Copied into a vector, so the numbers stay usable without relying on the array that JavaScript
  // returned.
  return std::vector<std::uint32_t>(numbers->begin(), numbers->end());
}

// The rises of df an add of new documents makes, as the JSON the store's statement reads:
// [[term (as a signed 32-bit number), number, postings], ...] in the terms' order.
std::string df_rises(const search::EncodedBatch& e, std::span<const std::uint32_t> numbers) {
  // For terms 5 and 4294967295, numbers 0 and 1 and postings 3 and 2, the result is
  // [[5,0,3],[-1,1,2]]. No terms give []. Both `numbers` and e.postings must have an entry for
  // each term.
  std::string out;
  // An estimate, not a limit: the longest element takes 36 characters with its comma, and the
  // string then grows as usual.
  out.reserve(e.terms.size() * 24 + 2);
  // Room for the longest 32-bit number, -2147483648, at 11 characters; to_chars writes no
  // terminator and its error code is not read, so a wider type would need a larger buffer.
  char digits[16];
  const auto put = [&](auto x) {
    const auto end = std::to_chars(digits, digits + sizeof digits, x).ptr;
    out.append(digits, end);
  };
  out.push_back('[');
  for (std::size_t t = 0; t < e.terms.size(); ++t) {
    out.append(t == 0 ? "[" : ",[");
    put(static_cast<std::int32_t>(e.terms[t]));
    out.push_back(',');
    put(numbers[t]);
    out.push_back(',');
    put(e.postings[t]);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

// encodeBatch(batch, numbersOf): batch is { docs: Uint32Array, vectorOffsets, vectorTerms:
// Int32Array, vectorValues: Float32Array, countOffsets, countTerms: Int32Array, counts:
// Uint32Array, lengths: Uint32Array } (offsets Uint32Array of documents + 1). numbersOf(terms)
// gives the index's numbers of the batch's distinct terms (see term_numbers), called once. Gives
// { entries, entryOffsets, terms, postings, rows, rowOffsets, dfRises }: the documents' entries
// (terms as their numbers), one row per distinct term (ascending unsigned) with its number of
// postings (search/batch_encoder.h), and the terms' rises of df as JSON (see df_rises).
napi_value js_encode_batch(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 2);
    if (!args) return forward_error(std::move(args));
    napi_value batch = (*args)[0];
    // The slots follow u32_names: 0 docs, 1 vectorOffsets, 2 countOffsets, 3 counts, 4 lengths.
    // The spans do not own the numbers. A change to the order of the names must be matched where
    // `input` is built, because the compiler cannot tell one 32-bit span from another.
    std::span<const std::uint32_t> u32[5];
    const char* u32_names[] = {"docs", "vectorOffsets", "countOffsets", "counts", "lengths"};
    for (int i = 0; i < 5; ++i) {
      auto value = read_field(env, batch, u32_names[i]);
      if (!value) return forward_error(std::move(value));
      auto list = read_uint32s(env, *value, u32_names[i]);
      if (!list) return forward_error(std::move(list));
      u32[i] = *list;
    }
    std::span<const std::uint32_t> terms[2];
    const char* i32_names[] = {"vectorTerms", "countTerms"};
    for (int i = 0; i < 2; ++i) {
      auto value = read_field(env, batch, i32_names[i]);
      if (!value) return forward_error(std::move(value));
      auto list = read_int32s(env, *value, i32_names[i]);
      if (!list) return forward_error(std::move(list));
      // The same bits, read as the unsigned terms they stand for.
      terms[i] = {reinterpret_cast<const std::uint32_t*>(list->data()), list->size()};
    }
    auto values_field = read_field(env, batch, "vectorValues");
    if (!values_field) return forward_error(std::move(values_field));
    auto values = read_floats(env, *values_field, "vectorValues");
    if (!values) return forward_error(std::move(values));
    // The initializer follows DocumentBatch's member order, which interleaves the two groups of
    // lists: offsets, terms and values for the vectors, then offsets, terms and counts for the
    // counts.
    const search::DocumentBatch input{u32[0], u32[1], terms[0], *values, u32[2], terms[1], u32[3], u32[4]};
    auto encoded = search::encode_batch(input);
    if (!encoded) return invalid("encodeBatch: " + std::move(encoded).error().message);
    // The batch is encoded before JavaScript is asked for numbers, because the distinct terms to
    // be numbered are only known from the encoding. A batch that fails to encode therefore never
    // calls numbersOf.
    auto numbers = term_numbers(env, (*args)[1], encoded->terms);
    if (!numbers) return forward_error(std::move(numbers));
    // Has to come before the result is written: the entries go out with the terms given as their
    // numbers. If the numbers do not fit, the callback ends with no result object.
    if (auto numbered = search::number_entries(*encoded, *numbers); !numbered) {
      return invalid("encodeBatch: numbersOf's numbers do not fit: " + std::move(numbered).error().message);
    }
    auto out = new_object(env);
    if (!out) return out;
    const auto& e = *encoded;
    // From here on each value is made only while `done` holds, so nothing more is created after
    // the first failure, and that failure is returned in place of a partly filled object.
    BindingStatus done = set_field(env, *out, "entries", make_buffer(env, e.entries));
    if (done)
      done = set_field(env, *out, "entryOffsets",
                       make_typed_array(env, napi_uint32_array, as_bytes_of(e.entry_offsets), 4));
    if (done) done = set_field(env, *out, "terms", make_typed_array(env, napi_int32_array, as_bytes_of(e.terms), 4));
    if (done)
      done = set_field(env, *out, "postings", make_typed_array(env, napi_uint32_array, as_bytes_of(e.postings), 4));
    if (done) done = set_field(env, *out, "rows", make_buffer(env, e.rows));
    if (done)
      done =
          set_field(env, *out, "rowOffsets", make_typed_array(env, napi_uint32_array, as_bytes_of(e.row_offsets), 4));
    if (done) {
      const std::string rises = df_rises(e, *numbers);
      napi_value text = nullptr;
      // The JSON consists of brackets, commas, minus signs and digits, all ASCII, so Latin-1
      // represents it exactly.
      if (napi_create_string_latin1(env, rises.data(), rises.size(), &text) != napi_ok) {
        return napi_failure(napi_generic_failure, "Failed to create a string");
      }
      done = set_field(env, *out, "dfRises", text);
    }
    if (!done) return forward_error(std::move(done));
    return *out;
  });
}

// The bytes of the Buffers in `value`, an array of them.
BindingResult<std::vector<std::span<const std::uint8_t>>> buffers_of(napi_env env, napi_value value, const char* what) {
  std::uint32_t count = 0;
  bool is_array = false;
  // The tests run left to right and stop at the first failure, so the length is asked only of a
  // real Array; all three outcomes share one message.
  if (napi_is_array(env, value, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, value, &count) != napi_ok) {
    return invalid(std::string(what) + " must be an array of Buffers");
  }
  // Holds spans, not copies, in element order: the memory behind them must stay alive for as long
  // as the result is used. One element that cannot be read as bytes fails the whole list.
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(env, value, i, &element) != napi_ok)
      return fail_with(pending_or(env, napi_generic_failure, what));
    auto bytes = read_bytes(env, element, "a posting row");
    if (!bytes) return forward_error(std::move(bytes));
    out.push_back(*bytes);
  }
  return out;
}

// mergeRows(rows: array of Buffers in segment order, dead: Uint8Array, renumber?: Int32Array,
// reorder?: boolean): one row of their live postings (numbered again through `renumber`, which
// need not keep their order when `reorder` is true), or null when none is live.
napi_value js_merge_rows(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 4);
    if (!args) return forward_error(std::move(args));
    auto dead = read_bytes(env, (*args)[1], "dead");
    if (!dead) return forward_error(std::move(dead));
    // Stays empty when the argument is undefined or null, and that empty span is what the merge
    // gets when there is no renumbering; js_merge_groups passes an empty one on purpose.
    std::span<const std::int32_t> renumber;
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, (*args)[2], &type) != napi_ok)
      return fail_with(pending_or(env, napi_generic_failure, "renumber"));
    if (type != napi_undefined && type != napi_null) {
      auto list = read_int32s(env, (*args)[2], "renumber");
      if (!list) return forward_error(std::move(list));
      renumber = *list;
    }
    bool reorder = false;
    if (napi_typeof(env, (*args)[3], &type) != napi_ok)
      return fail_with(pending_or(env, napi_generic_failure, "reorder"));
    // Only undefined leaves reorder false. Unlike renumber, a null here is refused, as is a number
    // such as 1, because napi_get_value_bool does not coerce.
    if (type != napi_undefined && napi_get_value_bool(env, (*args)[3], &reorder) != napi_ok) {
      return invalid("mergeRows: reorder must be a boolean");
    }
    auto rows = buffers_of(env, (*args)[0], "mergeRows: rows");
    if (!rows) return forward_error(std::move(rows));
    std::vector<search::Posting> scratch;
    std::vector<std::uint8_t> out;
    // Both functions take the same arguments, write the row to `out` and answer in two levels: a
    // failed result is an error, while a successful false means that no posting was live.
    auto merged = reorder ? search::reorder_rows(*rows, *dead, renumber, scratch, out)
                          : search::merge_rows(*rows, *dead, renumber, scratch, out);
    if (!merged) return generic_failure(std::move(merged).error());
    // The doubled test is needed: `merged` itself says whether the merge succeeded, and only its
    // value says whether there is a row to return. Null tells the caller this apart from an empty
    // Buffer.
    if (!*merged) {
      napi_value null = nullptr;
      napi_get_null(env, &null);
      return null;
    }
    return make_buffer(env, out);
  });
}

// mergeGroups(rows: array of Buffers, ends: Uint32Array, dead: Uint8Array) -> { rows: Buffer,
// offsets: Uint32Array }: group g, rows[ends[g - 1] .. ends[g]) (ends[-1] = 0), merged as mergeRows
// merges them, is rows[offsets[g] .. offsets[g + 1]), empty when none of its postings is live.
napi_value js_merge_groups(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 3);
    if (!args) return forward_error(std::move(args));
    auto rows = buffers_of(env, (*args)[0], "mergeGroups: rows");
    if (!rows) return forward_error(std::move(rows));
    auto ends = read_uint32s(env, (*args)[1], "mergeGroups: ends");
    if (!ends) return forward_error(std::move(ends));
    auto dead = read_bytes(env, (*args)[2], "dead");
    if (!dead) return forward_error(std::move(dead));
    std::vector<search::Posting> scratch;
    std::vector<std::uint8_t> out;
    // Starts with 0 so that n groups give n + 1 offsets, and a group's bounds are always two
    // neighbours. With no groups the result is an empty rows Buffer and the single offset 0.
    std::vector<std::uint32_t> offsets{0};
    offsets.reserve(ends->size() + 1);
    std::size_t from = 0;
    // `out` is shared by all groups and not cleared between them; its size after a merge is the
    // end of that group. Ends of 2, 2 and 5 give the groups rows[0..2), an empty one, and
    // rows[2..5).
    for (std::uint32_t end : *ends) {
      // Checked before subspan, which has undefined behaviour outside its range; an end below
      // `from` would also wrap the unsigned difference. Equal ends are allowed and make an empty
      // group. Rows after the last end belong to no group and are left out.
      if (end < from || end > rows->size()) return invalid("mergeGroups: ends must ascend within the rows");
      auto merged = search::merge_rows(std::span(*rows).subspan(from, end - from), *dead, {}, scratch, out);
      if (!merged) return generic_failure(std::move(merged).error());
      // Offsets are 32-bit, so the size must be tested before the cast below; otherwise a large
      // result would get wrapped offsets that point into earlier groups.
      if (out.size() > 0xffffffffU) return generic_failure("mergeGroups: the merged rows exceed 4 GiB");
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      from = end;
    }
    auto result = new_object(env);
    if (!result) return result;
    BindingStatus done = set_field(env, *result, "rows", make_buffer(env, out));
    if (done)
      done = set_field(env, *result, "offsets", make_typed_array(env, napi_uint32_array, as_bytes_of(offsets), 4));
    if (!done) return forward_error(std::move(done));
    return *result;
  });
}

// mergeAdds(adds: array of { terms: Int32Array, rows: Buffer, rowOffsets: Uint32Array } as
// encodeBatch gave them, oldest first, dead: Uint8Array) -> { terms: Int32Array, firsts:
// Uint32Array, rows: Buffer, offsets: Uint32Array }: each term's rows merged as mergeRows merges
// them, in the order of the add first holding the term (firsts: its index in adds), then of that
// add's terms (search/row_merge.h).
napi_value js_merge_adds(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 2);
    if (!args) return forward_error(std::move(args));
    std::uint32_t count = 0;
    bool is_array = false;
    if (napi_is_array(env, (*args)[0], &is_array) != napi_ok || !is_array ||
        napi_get_array_length(env, (*args)[0], &count) != napi_ok) {
      return invalid("mergeAdds: adds must be an array");
    }
    std::vector<search::AddRows> adds(count);
    // Fills the slots in array order, which the merge depends on, since `firsts` refers to adds by
    // this index. Each add's terms, rows and rowOffsets are read in that order, and the first that
    // fails ends the whole call.
    for (std::uint32_t a = 0; a < count; ++a) {
      napi_value add = nullptr;
      if (napi_get_element(env, (*args)[0], a, &add) != napi_ok) {
        return fail_with(pending_or(env, napi_generic_failure, "mergeAdds: adds"));
      }
      auto terms_field = read_field(env, add, "terms");
      if (!terms_field) return forward_error(std::move(terms_field));
      auto terms = read_int32s(env, *terms_field, "terms");
      if (!terms) return forward_error(std::move(terms));
      auto rows_field = read_field(env, add, "rows");
      if (!rows_field) return forward_error(std::move(rows_field));
      auto rows = read_bytes(env, *rows_field, "rows");
      if (!rows) return forward_error(std::move(rows));
      auto offsets_field = read_field(env, add, "rowOffsets");
      if (!offsets_field) return forward_error(std::move(offsets_field));
      auto offsets = read_uint32s(env, *offsets_field, "rowOffsets");
      if (!offsets) return forward_error(std::move(offsets));
      // The same bits, read as the unsigned terms they stand for.
      adds[a] = {{reinterpret_cast<const std::uint32_t*>(terms->data()), terms->size()}, *rows, *offsets};
    }
    auto dead = read_bytes(env, (*args)[1], "dead");
    if (!dead) return forward_error(std::move(dead));
    // Merges all adds in one call; the counterpart for rows already gathered by term is
    // js_merge_groups. In the result, terms, firsts and offsets are parallel, with offsets
    // bounding each term's bytes in rows.
    auto merged = search::merge_adds(adds, *dead);
    if (!merged) return generic_failure(std::move(merged).error());
    const auto& m = *merged;
    auto result = new_object(env);
    if (!result) return result;
    BindingStatus done =
        set_field(env, *result, "terms", make_typed_array(env, napi_int32_array, as_bytes_of(m.terms), 4));
    if (done)
      done = set_field(env, *result, "firsts", make_typed_array(env, napi_uint32_array, as_bytes_of(m.firsts), 4));
    if (done) done = set_field(env, *result, "rows", make_buffer(env, m.rows));
    if (done)
      done = set_field(env, *result, "offsets", make_typed_array(env, napi_uint32_array, as_bytes_of(m.offsets), 4));
    if (!done) return forward_error(std::move(done));
    return *result;
  });
}

// splitRow(row: Buffer, chunkBytes: number): [directory, ...chunks], the row split into chunks of
// whole blocks of at most chunkBytes each (search/posting_row.h).
napi_value js_split_row(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 2);
    if (!args) return forward_error(std::move(args));
    auto bytes = read_bytes(env, (*args)[0], "row");
    if (!bytes) return forward_error(std::move(bytes));
    auto chunk_bytes = read_number(env, (*args)[1], "chunkBytes");
    if (!chunk_bytes) return forward_error(std::move(chunk_bytes));
    // Written as a negation so that NaN is refused too. A fraction of at least 1 is accepted and
    // loses its fractional part in the cast, so 4096.7 becomes 4096.
    if (!(*chunk_bytes >= 1)) return invalid("splitRow: chunkBytes must be at least 1");
    // The cap comes before the cast, so that Infinity or a huge number becomes 4294967295 instead
    // of an undefined conversion.
    auto split = search::split_row(*bytes, static_cast<std::size_t>(std::min(*chunk_bytes, 4294967295.0)));
    if (!split) return generic_failure(std::move(split).error());
    // Index 0 is the directory and index k is chunk k - 1, hence the extra element: three chunks
    // give an array of four Buffers. The directory is converted to a span explicitly so that both
    // branches of the conditional have a common type.
    return write_indexed(env, split->chunks.size() + 1, [&](std::size_t k) {
      return make_buffer(env, k == 0 ? std::span<const std::uint8_t>(split->directory) : split->chunks[k - 1]);
    });
  });
}

// decodeEntries(entries) -> { terms: Int32Array, counts: Uint32Array }: one document's entries
// taken apart into two arrays. The terms come out as stored, so for entries made by encodeBatch
// they are the numbers that numbersOf gave, not the original terms. Bytes that do not decode give
// a generic failure.
napi_value js_decode_entries(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 1);
    if (!args) return forward_error(std::move(args));
    auto bytes = read_bytes(env, (*args)[0], "entries");
    if (!bytes) return forward_error(std::move(bytes));
    auto entries = search::decode_entries(*bytes);
    if (!entries) return generic_failure(std::move(entries).error());
    auto out = new_object(env);
    if (!out) return out;
    BindingStatus done =
        set_field(env, *out, "terms", make_typed_array(env, napi_int32_array, as_bytes_of(entries->terms), 4));
    if (done)
      done = set_field(env, *out, "counts", make_typed_array(env, napi_uint32_array, as_bytes_of(entries->counts), 4));
    if (!done) return forward_error(std::move(done));
    return *out;
  });
}

// similarityOrder(entries: array of Buffers, documents' entries as the store keeps them) ->
// Uint32Array: the positions of the documents in the order of search/document_order.h.
napi_value js_similarity_order(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 1);
    if (!args) return forward_error(std::move(args));
    auto entries = buffers_of(env, (*args)[0], "similarityOrder: entries");
    if (!entries) return forward_error(std::move(entries));
    // Document d owns terms[offsets[d] .. offsets[d + 1]), so the list begins with 0 and ends one
    // longer than the documents. A document without entries repeats the previous offset and keeps
    // its position.
    std::vector<std::uint32_t> offsets{0};
    offsets.reserve(entries->size() + 1);
    std::vector<std::uint32_t> terms;
    std::uint64_t term_count = 0;
    for (const auto bytes : *entries) {
      auto decoded = search::decode_entries(bytes);
      if (!decoded) return generic_failure(std::move(decoded).error());
      // Tested before the insertion, so the size always fits the 32-bit offset pushed below.
      if (terms.size() + decoded->terms.size() > 0xffffffffU)
        return generic_failure("similarityOrder: too many entries");
      // Tracks the largest number plus one, that is, the room a table indexed by number would
      // need. The sum is made in 64 bits because 4294967295 + 1 would wrap to 0 in 32.
      for (std::uint32_t t : decoded->terms) term_count = std::max(term_count, std::uint64_t{t} + 1);
      terms.insert(terms.end(), decoded->terms.begin(), decoded->terms.end());
      offsets.push_back(static_cast<std::uint32_t>(terms.size()));
    }
    if (term_count > 2 * terms.size() + 1024 || term_count > 0xffffffffU) {
      // Numbers far apart (most of the terms gone with removed documents): numbered densely, so
      // that the working room stays the size of the entries.
      std::vector<std::uint32_t> distinct(terms);
      // Each number is replaced by its rank among the distinct ones. For terms 5, 900000, 5 the
      // count is 900001, above 2 * 3 + 1024 = 1030; distinct becomes 5, 900000, the terms become
      // 0, 1, 0 and the count becomes 2. Equal numbers stay equal and their order is kept.
      std::sort(distinct.begin(), distinct.end());
      // std::unique only drops neighbouring duplicates, and lower_bound below needs sorted input,
      // so the sort has to come first.
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      for (std::uint32_t& t : terms) {
        t = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), t) - distinct.begin());
      }
      term_count = distinct.size();
    }
    // The cast of term_count fits: a count above 32 bits has been through the dense numbering.
    // Both lists are moved out, so neither may be used after this call.
    auto order =
        search::similarity_order({std::move(offsets), std::move(terms), static_cast<std::uint32_t>(term_count)},
                                 static_cast<unsigned>(base::usable_processors()));
    if (!order) return generic_failure(std::move(order).error());
    return make_typed_array(env, napi_uint32_array, as_bytes_of(*order), 4);
  });
}

// Wraps a formula of N numbers as a callback. N sets how many arguments are read and the size of
// the array `f` receives, so `f` may index x[0] to x[N - 1] only. All arguments are converted
// before `f` runs, and the first that fails ends the call. No range is imposed here; the numbers
// reach the formula as they are.
template <std::size_t N, typename F>
napi_value numeric(napi_env env, napi_callback_info info, F f) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, N);
    if (!args) return forward_error(std::move(args));
    double x[N];
    for (std::size_t i = 0; i < N; ++i) {
      auto value = read_number(env, (*args)[i], "an argument");
      if (!value) return forward_error(std::move(value));
      x[i] = *value;
    }
    return make_number(env, f(x));
  });
}

// The arguments keep their JavaScript order: the first becomes x[0] and the second x[1].
napi_value js_idf(napi_env env, napi_callback_info info) {
  return numeric<2>(env, info, [](const double* x) { return search::idf(x[0], x[1]); });
}
napi_value js_query_word_weight(napi_env env, napi_callback_info info) {
  return numeric<1>(env, info, [](const double* x) { return search::query_word_weight(x[0]); });
}
// The 4 must match the highest index used in the lambda, which the compiler does not check, since
// it only sees a pointer.
napi_value js_bm25_term(napi_env env, napi_callback_info info) {
  return numeric<4>(env, info, [](const double* x) { return search::bm25_term(x[0], x[1], x[2], x[3]); });
}

// feedbackWords(terms: Int32Array, weights: Float64Array, best: [{ score, terms: Int32Array,
// counts: Float64Array, length }], settings { documents, terms, weight }) -> [Int32Array, Float64Array]
napi_value js_feedback_words(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 4);
    if (!args) return forward_error(std::move(args));
    auto terms = terms_of(env, (*args)[0], "terms");
    if (!terms) return forward_error(std::move(terms));
    auto weights = read_doubles(env, (*args)[1], "weights");
    if (!weights) return forward_error(std::move(weights));
    // Needed before the loop below, which runs over the terms and indexes the weights by the same
    // position.
    if (weights->size() != terms->size()) return invalid("feedbackWords: as many weights as terms");
    std::vector<search::WeightedWord> own;
    for (std::size_t i = 0; i < terms->size(); ++i) own.push_back({(*terms)[i], (*weights)[i]});
    std::uint32_t count = 0;
    bool is_array = false;
    if (napi_is_array(env, (*args)[2], &is_array) != napi_ok || !is_array ||
        napi_get_array_length(env, (*args)[2], &count) != napi_ok) {
      return invalid("feedbackWords: best must be an array");
    }
    std::vector<search::FeedbackDocument> best;
    // Each document's fields are read in the order score, length, terms, counts, and nothing is
    // added to `best` until all four have been read and the two lists agree in length.
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value element = nullptr;
      if (napi_get_element(env, (*args)[2], i, &element) != napi_ok)
        return fail_with(pending_or(env, napi_generic_failure, "best"));
      search::FeedbackDocument d;
      auto score = number_field(env, element, "score");
      if (!score) return forward_error(std::move(score));
      auto length = number_field(env, element, "length");
      if (!length) return forward_error(std::move(length));
      auto t = read_field(env, element, "terms");
      if (!t) return forward_error(std::move(t));
      auto dt = terms_of(env, *t, "a document's terms");
      if (!dt) return forward_error(std::move(dt));
      auto c = read_field(env, element, "counts");
      if (!c) return forward_error(std::move(c));
      auto dc = read_doubles(env, *c, "a document's counts");
      if (!dc) return forward_error(std::move(dc));
      if (dc->size() != dt->size()) return invalid("feedbackWords: a document needs as many counts as terms");
      d.score = *score;
      d.length = *length;
      d.terms = std::move(*dt);
      // Counts arrive as doubles and are stored as 32-bit whole numbers. Within range the fraction
      // is dropped, so 2.9 becomes 2; a negative number, NaN, or anything from 4294967296 up
      // becomes 0, because casting such a value would be undefined.
      for (double x : *dc) d.counts.push_back(x >= 0 && x < 4294967296.0 ? static_cast<std::uint32_t>(x) : 0);
      best.push_back(std::move(d));
    }
    auto settings = read_feedback(env, (*args)[3]);
    if (!settings) return forward_error(std::move(settings));
    // The first test covers settings that could not be read or are out of range, this one settings
    // that are undefined or null. The dereference of **settings below relies on both.
    if (!*settings) return invalid("feedbackWords: settings are needed");
    const auto words = search::feedback_words(own, best, **settings);
    // The words are split into two parallel arrays in the order feedback_words gave them. Their
    // terms return to signed form with the same bits, the reverse of terms_of, so JavaScript can
    // compare them with the terms it passed in.
    std::vector<std::int32_t> out_terms;
    std::vector<double> out_weights;
    for (const auto& w : words) {
      out_terms.push_back(static_cast<std::int32_t>(w.term));
      out_weights.push_back(w.weight);
    }
    auto t = make_typed_array(env, napi_int32_array, as_bytes_of(out_terms), 4);
    if (!t) return t;
    auto w = make_typed_array(env, napi_float64_array, as_bytes_of(out_weights), 8);
    if (!w) return w;
    napi_value out = nullptr;
    napi_status status = napi_create_array_with_length(env, 2, &out);
    // The assignments run left to right and stop at the first failure, so `status` holds the
    // failing call's code for the message.
    if (status != napi_ok || (status = napi_set_element(env, out, 0, *t)) != napi_ok ||
        (status = napi_set_element(env, out, 1, *w)) != napi_ok) {
      return napi_failure(status, "Failed to create an array");
    }
    return out;
  });
}

// Copies an array of strings as UTF-16, in element order and with duplicates kept, so that index i
// in the result is the caller's index i. js_order_hits and js_fuse answer with such indexes. An
// element that read_utf16 refuses fails the whole list, with `what` naming the array rather than
// the element.
BindingResult<std::vector<std::u16string>> ids_of(napi_env env, napi_value value, const char* what) {
  bool is_array = false;
  std::uint32_t count = 0;
  if (napi_is_array(env, value, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, value, &count) != napi_ok) {
    return invalid(std::string(what) + " must be an array of strings");
  }
  std::vector<std::u16string> ids;
  ids.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, i, &element); status != napi_ok)
      return fail_with(pending_or(env, status, what));
    auto id = read_utf16(env, element, what);
    if (!id) return forward_error(std::move(id));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// orderHits(ids: string[], scores: Float64Array) -> Uint32Array: the hits' positions in rank order.
napi_value js_order_hits(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 2);
    if (!args) return forward_error(std::move(args));
    auto ids = ids_of(env, (*args)[0], "orderHits: ids");
    if (!ids) return forward_error(std::move(ids));
    auto scores = read_doubles(env, (*args)[1], "orderHits: scores");
    if (!scores) return forward_error(std::move(scores));
    // hit_order gets the scores and ids as parallel lists, so the sizes must agree before the
    // call.
    if (scores->size() != ids->size()) return invalid("orderHits: as many scores as ids");
    // as_bytes_of only views the order; a temporary returned by hit_order lives until the end of
    // this full expression, so the view holds while the typed array is made.
    return make_typed_array(env, napi_uint32_array, as_bytes_of(search::hit_order(*scores, *ids)), 4);
  });
}

// fuse(ids: string[], vesk: Float64Array, bm25: Float64Array, veskMax, bm25Max, lambda) ->
// { order: Uint32Array, score, vesk, bm25: Float64Array }: the candidates scoring above 0, in rank
// order, with their fused score and its two parts.
napi_value js_fuse(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto args = read_arguments(env, info, 6);
    if (!args) return forward_error(std::move(args));
    auto ids = ids_of(env, (*args)[0], "fuse: ids");
    if (!ids) return forward_error(std::move(ids));
    auto vesk = read_doubles(env, (*args)[1], "fuse: vesk");
    if (!vesk) return forward_error(std::move(vesk));
    auto bm25 = read_doubles(env, (*args)[2], "fuse: bm25");
    if (!bm25) return forward_error(std::move(bm25));
    // Both score lists are compared with the ids, so position i means the same candidate in all
    // three.
    if (vesk->size() != ids->size() || bm25->size() != ids->size()) return invalid("fuse: as many scores as ids");
    double numbers[3] = {};
    const char* names[3] = {"fuse: veskMax", "fuse: bm25Max", "fuse: lambda"};
    // The three plain numbers are arguments 3, 4 and 5, after the three lists. Their order in
    // `names` is also the order in which they are passed to search::fuse below.
    for (std::size_t i = 0; i < 3; ++i) {
      auto x = read_number(env, (*args)[3 + i], names[i]);
      if (!x) return forward_error(std::move(x));
      numbers[i] = *x;
    }
    const auto hits = search::fuse(*ids, *vesk, *bm25, numbers[0], numbers[1], numbers[2]);
    std::vector<std::uint32_t> order;
    std::vector<double> score, vesk_part, bm25_part;
    // Turns the list of hits into four parallel arrays. `order` holds positions in the caller's
    // ids, not ids, and all four have one element per returned hit, which may be fewer than the
    // candidates given.
    for (const auto& h : hits) {
      order.push_back(h.index);
      score.push_back(h.score);
      vesk_part.push_back(h.vesk);
      bm25_part.push_back(h.bm25);
    }
    auto out = new_object(env);
    if (!out) return out;
    BindingStatus done = set_field(env, *out, "order", make_typed_array(env, napi_uint32_array, as_bytes_of(order), 4));
    if (done) done = set_field(env, *out, "score", make_typed_array(env, napi_float64_array, as_bytes_of(score), 8));
    if (done) done = set_field(env, *out, "vesk", make_typed_array(env, napi_float64_array, as_bytes_of(vesk_part), 8));
    if (done) done = set_field(env, *out, "bm25", make_typed_array(env, napi_float64_array, as_bytes_of(bm25_part), 8));
    if (!done) return forward_error(std::move(done));
    return *out;
  });
}

}  // namespace

// Fills a new object first and attaches it to `exports` as the last step, so a failure on the way
// leaves `exports` without a searchCore property. A new callback becomes reachable from JavaScript
// only through an entry in this table; its string serves both as the property's name and as the
// function's own name.
BindingStatus define_search_exports(napi_env env, napi_value exports) {
  auto core = new_object(env);
  if (!core) return forward_error(std::move(core));
  const std::pair<const char*, napi_callback> functions[] = {{"search", js_search},
                                                             {"encodeBatch", js_encode_batch},
                                                             {"mergeRows", js_merge_rows},
                                                             {"mergeGroups", js_merge_groups},
                                                             {"mergeAdds", js_merge_adds},
                                                             {"splitRow", js_split_row},
                                                             {"decodeEntries", js_decode_entries},
                                                             {"similarityOrder", js_similarity_order},
                                                             {"idf", js_idf},
                                                             {"queryWordWeight", js_query_word_weight},
                                                             {"bm25Term", js_bm25_term},
                                                             {"feedbackWords", js_feedback_words},
                                                             {"fuse", js_fuse},
                                                             {"orderHits", js_order_hits}};
  for (const auto& [name, callback] : functions) {
    napi_value function = nullptr;
    // No data pointer is attached, so the callbacks get all their input from their arguments and
    // keep no state between calls.
    const napi_status status = napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
    if (status != napi_ok) return napi_failure(status, "Failed to create a function");
    if (auto set = set_field(env, *core, name, function); !set) return set;
  }
  return set_field(env, exports, "searchCore", *core);
}

}  // namespace vesk::binding
