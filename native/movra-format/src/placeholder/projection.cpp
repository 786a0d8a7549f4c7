// Projection tokens, tag-map metadata, stripping and projection of sides and units.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/names.hpp"
#include "placeholder/placeholder.hpp"
#include "placeholder/projection_internal.hpp"
#include "placeholder/text.hpp"

namespace movra::placeholder {

namespace {

// Tie type written on each runtime placeholder. strip_projection refuses a runtime entry of any
// other type, so the writing and the reading side have to change together.
constexpr std::uint8_t kPlaceholderStandalone = 60;
// is_projection_metadata_key must know each of these keys: one it missed would survive
// without_metadata and stay behind in the base form. Kind, sequence and token are checked on
// reading; the other four are written for runtime placeholders and only recognized as metadata.
constexpr std::string_view kKind = "movra.placeholder.kind";
constexpr std::string_view kSyntax = "movra.placeholder.syntax";
constexpr std::string_view kKey = "movra.placeholder.key";
constexpr std::string_view kRole = "movra.placeholder.role";
constexpr std::string_view kValueType = "movra.placeholder.value_type";
constexpr std::string_view kSequence = "movra.placeholder.sequence";
constexpr std::string_view kToken = "movra.placeholder.token";

// Tie positions and orders are signed, so a count above the signed maximum is held at that maximum
// instead of turning negative.
std::int64_t capped(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

// The test compares a with max - b, because a + b would already have wrapped; the sum stays at the
// maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                              : a + b;
}

// Optional "+" then one or more digits fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // One sign is dropped, so "+7" reads as 7, while "+" and the empty string give no value.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!text::is_digit(c)) return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap unnoticed. With v at
        // 1844674407370955161 a next digit 5 still fits and gives the 64-bit maximum; for a digit
        // 6 the bound drops to 1844674407370955160 and the number is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Room for `more` elements, keeping the growth geometric across many runs.
template <class V>
void grow(V& v, std::size_t more) {
    const std::size_t need = v.size() + more;
    if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

[[noreturn]] void fail_text(ErrorKind k, std::string_view s) {
    throw PlaceholderError::texts(k, std::string(s));
}

// The errors that say text, parts and tag map do not fit together, as opposed to bad metadata or
// tokens. project_side hands such a side back unprojected if it carries no metadata.
bool is_structural(ErrorKind k) {
    return k == ErrorKind::DuplicateTagMapKey || k == ErrorKind::DuplicateCodePartRef ||
           k == ErrorKind::MissingTagMapEntry || k == ErrorKind::UnreferencedTagMapEntry ||
           k == ErrorKind::PartsTextMismatch;
}

}  // namespace

// 64-bit FNV-1a. Reading the bytes as unsigned keeps non-ASCII text from being sign-extended, so
// the hash is the same on each platform. Token prefixes and fallback tag ids are built from it, so
// another hash would change them.
std::uint64_t fnv1a(std::string_view s) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string hex16(std::uint64_t v, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right, lowest four bits first. Leading zeros stay, so the result is 16 digits
    // wide for small values too.
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return out;
}

// Prefix "MOVRA" and number 3 give "{MOVRA_P3}". read_projection_token takes this form apart
// again, so both must agree on the braces and the "_P" separator.
std::string make_token(std::string_view prefix, std::uint64_t n) {
    std::string t = "{";
    t += prefix;
    t += "_P";
    t += text::decimal(n);
    t += '}';
    return t;
}

// Looks for a prefix whose token opening, such as "{MOVRA_P", does not occur in the text, so that
// new tokens stand apart from what is already written there. It tries the plain prefix, then one
// with the hash of the text, then that one with a counter from 2. The choice depends on the text
// alone, so equal texts get equal prefixes.
std::string choose_token_prefix(std::string_view t) {
    auto holds = [&](std::string_view prefix) {
        std::string probe = "{";
        probe += prefix;
        probe += "_P";
        return t.find(probe) != std::string_view::npos;
    };
    if (!holds("MOVRA")) return "MOVRA";
    std::string h = "MOVRA_" + hex16(fnv1a(t), true);
    if (!holds(h)) return h;
    for (int i = 2; i <= 1024; ++i) {
        std::string cand = h + "_" + std::to_string(i);
        if (!holds(cand)) return cand;
    }
    return h + "_" + std::to_string(t.size());
}

bool is_projection_metadata_key(std::string_view key) noexcept {
    return key == kKind || key == kSyntax || key == kKey || key == kRole || key == kValueType ||
           key == kSequence || key == kToken;
}

bool has_projection_metadata(const TagMapRecord& tag_map) noexcept {
    for (const auto& [key, tie] : tag_map)
        for (const auto& [k, v] : tie.attributes)
            if (is_projection_metadata_key(k)) return true;
    return false;
}

// Attributes without a metadata key give the default result, with projected false. As soon as one
// metadata key is present, token, kind and sequence must each occur exactly once; otherwise the
// error names the tag-map key passed in.
ProjectionMetadata read_projection_metadata(std::string_view key, const StringPairs& attributes) {
    ProjectionMetadata md;
    bool any = false, token = false, kind = false, seq = false;
    auto broken = [&]() { fail_text(ErrorKind::InvalidProjectionMetadata, key); };
    for (const auto& [k, v] : attributes) {
        if (!is_projection_metadata_key(k)) continue;
        any = true;
        if (k == kToken) {
            if (token) broken();
            token = true;
            md.token = v;
        } else if (k == kKind) {
            if (kind || (v != "inline" && v != "runtime")) broken();
            kind = true;
            md.inline_kind = v == "inline";
        } else if (k == kSequence) {
            // broken() throws, so the dereference below is reached only with a parsed number.
            auto n = parse_unsigned(v);
            if (seq || !n) broken();
            seq = true;
            md.sequence = *n;
        }
    }
    if (!any) return md;
    // Half-written metadata ends here: an entry with only a syntax attribute has set `any` but
    // none of the three required flags.
    if (!(token && kind && seq)) broken();
    md.projected = true;
    return md;
}

TokenParts read_projection_token(std::string_view t) {
    auto invalid = [&]() { fail_text(ErrorKind::InvalidToken, t); };
    // The size test comes first because front() and back() need a non-empty view, and substr below
    // needs both braces to be separate bytes.
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') invalid();
    std::string_view inner = t.substr(1, t.size() - 2);
    // Splits at the last "_P", so the prefix may itself contain that pair. In "{MOVRA_P_P4}" the
    // prefix is "MOVRA_P" and the number 4.
    std::size_t cut = inner.rfind("_P");
    if (cut == std::string_view::npos) invalid();
    std::string_view prefix = inner.substr(0, cut), number = inner.substr(cut + 2);
    if (!prefix.starts_with("MOVRA")) invalid();
    if (number.empty() || number[0] == '0') invalid();
    auto n = parse_unsigned(number);
    // "0" and "07" are refused above by their first digit; "+0" passes that test because
    // parse_unsigned takes a sign, and is stopped here.
    if (!n || *n == 0) invalid();
    return TokenParts{std::string(prefix), *n};
}

// Joins the text to a preceding text run and drops empty text, so parts built only through here
// never hold empty or adjacent runs. After "Hi ", pushing "%s" leaves the single run "Hi %s".
void push_text(std::vector<PartRecord>& parts, std::string_view t) {
    if (t.empty()) return;
    if (!parts.empty() && parts.back().is_text()) {
        parts.back().text += t;
    } else {
        parts.push_back(PartRecord::text_run(std::string(t)));
    }
}

// The keys of the index are views into the tag map, which must outlive the index and stay
// unchanged while it is used.
std::unordered_map<std::string_view, std::size_t> index_tag_map(const TagMapRecord& tag_map) {
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(tag_map.size());
    for (std::size_t i = 0; i < tag_map.size(); ++i)
        if (!index.emplace(tag_map[i].first, i).second)
            fail_text(ErrorKind::DuplicateTagMapKey, tag_map[i].first);
    return index;
}

StringPairs without_metadata(const StringPairs& attributes) {
    StringPairs out;
    out.reserve(attributes.size());
    for (const auto& kv : attributes)
        if (!is_projection_metadata_key(kv.first)) out.push_back(kv);
    return out;
}

// Walks the parts once and builds two texts side by side: r, with tokens, must spell the given
// text, and base.text has the original placeholders back. With "Hi " and a runtime code for "%s",
// r becomes "Hi {MOVRA_P1}" and base.text "Hi %s". Inline codes add their token to r only and stay
// as code parts; codes without metadata add to neither text.
BaseForm strip_projection(std::string_view t, const std::vector<PartRecord>& parts,
                          const TagMapRecord& tag_map) {
    auto index = index_tag_map(tag_map);
    BaseForm base;
    // Without parts nothing can refer to a tag-map entry, so the map must be empty too. The text
    // is then its own base form, and base.parts stays empty.
    if (parts.empty()) {
        if (!tag_map.empty()) fail_text(ErrorKind::UnreferencedTagMapEntry, tag_map.front().first);
        base.text = std::string(t);
        return base;
    }
    std::string r;
    r.reserve(t.size());
    std::unordered_set<std::string_view> met;
    std::vector<bool> consumed(tag_map.size(), false), referenced(tag_map.size(), false);
    // The number the next projected code must carry. Runtime and inline codes share one count from
    // 1, in part order; codes without metadata do not advance it.
    std::uint64_t j = 1;
    std::optional<std::string> first_prefix;
    for (const PartRecord& part : parts) {
        if (part.is_text()) {
            r += part.text;
            base.text += part.text;
            push_text(base.parts, part.text);
            continue;
        }
        const std::string& ref = part.text;
        if (!met.insert(ref).second) fail_text(ErrorKind::DuplicateCodePartRef, ref);
        auto it = index.find(ref);
        if (it == index.end()) fail_text(ErrorKind::MissingTagMapEntry, ref);
        referenced[it->second] = true;
        const auto& [key, tie] = tag_map[it->second];
        ProjectionMetadata md = read_projection_metadata(key, tie.attributes);
        if (!md.projected) {
            base.parts.push_back(PartRecord::code_ref(ref));
            continue;
        }
        r += md.token;
        TokenParts tok = read_projection_token(md.token);
        // The number stands in both the sequence attribute and the token, and both must match the
        // position. If two projected codes swap places, the first one met carries 2 where 1 is
        // expected.
        if (md.sequence != tok.number || tok.number != j)
            throw PlaceholderError::counts(ErrorKind::SequenceMismatch, j, tok.number);
        // project_base uses one prefix for a whole side, so a second prefix means that tokens of
        // different projections were mixed.
        if (first_prefix && *first_prefix != tok.prefix) fail_text(ErrorKind::InvalidToken, md.token);
        if (!first_prefix) first_prefix = tok.prefix;
        ++j;
        if (md.inline_kind) {
            base.parts.push_back(PartRecord::code_ref(ref));
            continue;
        }
        // Only runtime codes get this far. Their original text is the sole source for restoring
        // the placeholder, so an entry without it cannot be stripped.
        if (tie.type != kPlaceholderStandalone) fail_text(ErrorKind::InvalidProjectionMetadata, key);
        if (!tie.original_text) fail_text(ErrorKind::MissingOriginalText, key);
        base.text += *tie.original_text;
        push_text(base.parts, *tie.original_text);
        consumed[it->second] = true;
    }
    // Catches a text that was edited apart from its parts. It runs after the loop, so an error in
    // a single code is reported first.
    if (r != t) throw PlaceholderError::plain(ErrorKind::PartsTextMismatch);
    for (std::size_t i = 0; i < tag_map.size(); ++i)
        if (!referenced[i]) fail_text(ErrorKind::UnreferencedTagMapEntry, tag_map[i].first);
    base.tag_map.reserve(tag_map.size());
    // Runtime entries go, since their text is back in the base. Inline entries stay but lose their
    // metadata: projecting again appends a new set, and a second token, kind or sequence would
    // make read_projection_metadata fail.
    for (std::size_t i = 0; i < tag_map.size(); ++i) {
        if (consumed[i]) continue;
        const StringPairs& attributes = tag_map[i].second.attributes;
        if (std::none_of(attributes.begin(), attributes.end(),
                         [](const auto& kv) { return is_projection_metadata_key(kv.first); })) {
            base.tag_map.push_back(tag_map[i]);
            continue;
        }
        TieRecord tie = tag_map[i].second;
        tie.attributes = without_metadata(tie.attributes);
        base.tag_map.emplace_back(tag_map[i].first, std::move(tie));
    }
    return base;
}

namespace {

// The keys of a base form's tag map, each to the index of its first entry:
// sorted views, looked up by halving (a map holds a few keys, and a hash
// table's nodes cost more than the search).
class RefIndex {
public:
    void reserve(std::size_t n) { entries_.reserve(n); }
    void add(std::string_view key, std::size_t index) { entries_.emplace_back(key, index); }

    // Once every key is added.
    void seal() {
        // Pairs sort by key and then by index, so the lower bound in find lands on the lowest
        // index of a repeated key. Until this has run, find may miss keys and size() does not
        // count them.
        std::sort(entries_.begin(), entries_.end());
        distinct_ = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (i == 0 || entries_[i].first != entries_[i - 1].first) ++distinct_;
    }

    const std::size_t* find(std::string_view key) const noexcept {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, std::string_view k) { return e.first < k; });
        return it != entries_.end() && it->first == key ? &it->second : nullptr;
    }
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    bool empty() const noexcept { return entries_.empty(); }
    // The distinct keys.
    std::size_t size() const noexcept { return distinct_; }

private:
    using Entry = std::pair<std::string_view, std::size_t>;
    // The views do not own their text; whoever adds a key keeps its string alive and in place.
    std::vector<Entry> entries_;
    std::size_t distinct_ = 0;
};

// Carries the counters and the output of one side from run to run, so the runs must arrive in text
// order. The prefix, base_text and the sealed ref_index have to be set before the first run.
// options and base_text are borrowed from the caller.
struct SideState {
    const Options& options;
    std::string prefix;
    // The base text, whose hash names the fallback ids (made on first need).
    std::string_view base_text;
    std::string hash_lower;
    SideProjection out;
    // Keys of the base form tag map (views into it). The ids chosen for
    // runtime placeholders never collide with one another ("movra-ph-n" and
    // the hash forms differ in shape, and each carries its own n), so the key
    // set of a side is these keys plus `chosen` distinct ids.
    RefIndex ref_index;
    std::uint64_t chosen = 0;
    // The number of the last token given out, runtime or inline; the same count is what
    // strip_projection checks.
    std::uint64_t sequence = 0;
    // Counters for implicit keys. Syntaxes of the same family draw from the same counter.
    std::array<std::uint64_t, kFamilyCount> family{};
    // Bytes of base text in the runs already handled. Detection gives offsets within a run, and
    // this turns them into offsets within the side.
    std::uint64_t base_offset = 0;

    explicit SideState(const Options& o) : options(o) {}

    // Checks before counting up, so a limit of 2 allows two tokens and the third call throws.
    void next_sequence() {
        if (sequence >= options.max_occurrences)
            throw PlaceholderError::counts(ErrorKind::TooManyOccurrences, options.max_occurrences);
        ++sequence;
    }

    void append_run(std::string_view run) {
        if (run.empty()) return;
        out.text += run;
        out.parts.push_back(PartRecord::text_run(std::string(run)));
    }

    bool taken(std::string_view key) const { return ref_index.contains(key); }

    // Prefers a short id such as "movra-ph-3". If the base map already uses it, the hash of the
    // base text goes in, and after that a counter from 2. Only base keys are looked up, as ids
    // chosen earlier carry another n.
    std::string choose_tag_id(std::uint64_t n) {
        std::string first = "movra-ph-" + text::decimal(n);
        if (ref_index.empty() || !taken(first)) return first;
        // Hashing reads the whole base text, so it is done once per side and only after a
        // collision.
        if (hash_lower.empty()) hash_lower = hex16(fnv1a(base_text), false);
        std::string second = "movra-" + hash_lower + "-ph-" + text::decimal(n);
        if (!taken(second)) return second;
        // Leaves more candidates than there are keys to collide with. With 3 base keys and 1
        // chosen id, last is 6, so k runs from 2 to 6: five candidates against three keys, and one
        // of them must be free.
        const std::uint64_t last = static_cast<std::uint64_t>(ref_index.size()) + chosen + 2;
        for (std::uint64_t k = 2; k <= last; ++k) {
            std::string cand = second + "-" + text::decimal(k);
            if (!taken(cand)) return cand;
        }
        throw PlaceholderError::plain(ErrorKind::NoTokenNamespace);
    }

    void project_run(std::string_view run) {
        if (!options.runtime_placeholders) {
            append_run(run);
            base_offset = add_sat(base_offset, run.size());
            return;
        }
        // Each run is searched by itself, so a placeholder is not recognized across a code that
        // splits it.
        project_found(run, detect_occurrences(run, options));
    }

    // A run of text with the placeholders detected in it.
    void project_found(std::string_view run, std::vector<Occurrence>&& found) {
        grow(out.tag_map, found.size());
        // Each placeholder adds its code and at most one run before it, and one run may follow the
        // last: 2 placeholders need up to 5 parts.
        grow(out.parts, 2 * found.size() + 1);
        // End of the last placeholder handled. The occurrences must be in ascending order and not
        // overlap, or the length start_byte - pos below would wrap. For "a %s b" the runs are "a "
        // and " b"; between two touching placeholders the run is empty and append_run drops it.
        std::size_t pos = 0;
        for (Occurrence& occ : found) {
            next_sequence();
            const std::uint64_t n = sequence;
            // Implicit keys run across the side; empty go index brackets
            // ("%[]d") have a key span but no key text either.
            if (!occ.has_key_span || occ.key_start_byte == occ.key_end_byte)
                occ.key = text::at_key(family[syntax_family(occ.syntax)]++);
            append_run(run.substr(pos, occ.start_byte - pos));
            std::string token = make_token(prefix, n);
            std::string id = choose_tag_id(n);
            ++chosen;
            out.text += token;
            out.parts.push_back(PartRecord::code_ref(id));
            TieRecord tie;
            tie.id = id;
            tie.type = kPlaceholderStandalone;
            auto& attrs = tie.attributes;
            attrs.reserve(7);
            attrs.emplace_back(kKind, "runtime");
            attrs.emplace_back(kSyntax, syntax_name(occ.syntax));
            attrs.emplace_back(kKey, std::move(occ.key));
            attrs.emplace_back(kRole, role_name(occ.role));
            attrs.emplace_back(kValueType, value_type_name(occ.value_type));
            attrs.emplace_back(kSequence, text::decimal(n));
            // The token is moved away here, so it must already have been added to the text above.
            // The same holds for id at the end of the loop body, after the part and the tie have
            // taken their copies.
            attrs.emplace_back(kToken, std::move(token));
            // Position in the base text, not in the projected one: a placeholder at byte 4 of a
            // run that starts at byte 10 gets 14.
            tie.position = capped(add_sat(base_offset, occ.start_byte));
            // Orders count from 0, tokens from 1.
            tie.order = capped(n - 1);
            tie.original_text = std::move(occ.original_text);
            out.tag_map.emplace_back(std::move(id), std::move(tie));
            pos = occ.end_byte;
        }
        append_run(run.substr(pos));
        base_offset = add_sat(base_offset, run.size());
    }
};

}  // namespace

// The projection of a side's base form, `found` holding the placeholders
// detected in it when it is one run.
static SideProjection project_base(BaseForm&& base, std::vector<Occurrence>&& found,
                                   const Options& options) {
    // The index keeps views of its own copies of the keys: the map itself
    // moves into the output, whose growth moves its entries.
    std::vector<std::string> keys;
    // The reserve is needed for correctness: the index holds views of these strings, and short
    // strings may store their characters inside the object, so a reallocation would leave the
    // views dangling.
    keys.reserve(base.tag_map.size());
    SideState st(options);
    st.prefix = choose_token_prefix(base.text);
    st.base_text = base.text;
    st.ref_index.reserve(base.tag_map.size());
    for (std::size_t i = 0; i < base.tag_map.size(); ++i) {
        keys.push_back(base.tag_map[i].first);
        st.ref_index.add(keys.back(), i);
    }
    st.ref_index.seal();
    st.out.tag_map = std::move(base.tag_map);
    // Only a size hint. "{MOVRA_P1}" takes 10 bytes, so 12 per code covers the plain prefix with
    // numbers up to three digits.
    st.out.text.reserve(base.text.size() + 12 * keys.size());
    st.out.parts.reserve(2 * keys.size() + 1);
    // The caller has already searched this single run, so its findings are used instead of
    // searching again.
    if (!found.empty()) {
        st.project_found(base.text, std::move(found));
    } else if (base.parts.empty()) {
        st.project_run(base.text);
    } else {
        for (const PartRecord& part : base.parts) {
            if (part.is_text()) {
                st.project_run(part.text);
                continue;
            }
            // With inline projection off, a code keeps its part and its map entry but gets no
            // token, adds nothing to the text and uses up no number.
            if (options.inline_placeholders) {
                st.next_sequence();
                std::string token = make_token(st.prefix, st.sequence);
                const std::size_t* at = st.ref_index.find(part.text);
                if (at == nullptr) fail_text(ErrorKind::MissingTagMapEntry, part.text);
                // Looked up by index for each code, since runtime placeholders appended in between
                // may have moved the entries. The index itself holds, because new entries only go
                // to the end.
                auto& attrs = st.out.tag_map[*at].second.attributes;
                attrs.reserve(attrs.size() + 3);
                attrs.emplace_back(std::string(kKind), "inline");
                attrs.emplace_back(std::string(kSequence), text::decimal(st.sequence));
                attrs.emplace_back(std::string(kToken), token);
                st.out.text += token;
            }
            st.out.parts.push_back(part);
        }
    }
    st.out.token_prefix = st.prefix;
    // out is a member, not a local variable, so without the explicit move it would be copied.
    return std::move(st.out);
}

namespace {

// Sides with at most this many codes are checked by linear scans.
constexpr std::size_t kLinearCodes = 16;

// The base form of a side with codes none of which holds projection metadata,
// taking over its parts and map, when it reads cleanly (every code's ref in the
// map once, every entry named, its runs spelling the text, none empty or
// adjacent): what strip_projection would make of it. None otherwise, the side
// left as it is.
std::optional<BaseForm> plain_base(std::string_view t, std::vector<PartRecord>& parts,
                                   TagMapRecord& tag_map) {
    const std::size_t n = tag_map.size();
    // The bound on n also protects `named` below, which has kLinearCodes slots. An empty map is
    // left to strip_projection.
    if (n == 0 || n > kLinearCodes || parts.empty()) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& [k, v] : tag_map[i].second.attributes)
            if (is_projection_metadata_key(k)) return std::nullopt;
        for (std::size_t k = 0; k < i; ++k)
            if (tag_map[k].first == tag_map[i].first) return std::nullopt;
    }
    std::array<bool, kLinearCodes> named{};
    std::size_t at = 0;
    std::size_t codes = 0;
    bool after_text = false;
    for (const PartRecord& part : parts) {
        if (part.is_text()) {
            // `at` never passes the end of the text, so the subtraction cannot wrap. Empty or
            // adjacent runs are turned away because strip_projection would drop or merge them, and
            // the parts could not be taken over as they are.
            if (part.text.empty() || after_text || t.size() - at < part.text.size() ||
                t.compare(at, part.text.size(), part.text) != 0)
                return std::nullopt;
            at += part.text.size();
            after_text = true;
            continue;
        }
        after_text = false;
        std::size_t i = 0;
        while (i < n && tag_map[i].first != part.text) ++i;
        if (i == n || named[i]) return std::nullopt;
        named[i] = true;
        ++codes;
    }
    // No entry was named twice, so n codes mean that all n entries were named.
    if (at != t.size() || codes != n) return std::nullopt;
    BaseForm base;
    base.text = std::string(t);
    // Moves only after the last check, so that a refused side still has its parts and map for
    // strip_projection.
    base.parts = std::move(parts);
    base.tag_map = std::move(tag_map);
    return base;
}

}  // namespace

SideProjection project_side(std::string_view t, const std::vector<PartRecord>& parts,
                            const TagMapRecord& tag_map, const Options& options) {
    BaseForm base;
    try {
        base = strip_projection(t, parts, tag_map);
    } catch (const PlaceholderError& e) {
        // A side whose parts and map disagree but which was never projected comes back unchanged,
        // with just a prefix chosen; a code missing from the map is one such case. With metadata
        // present the same error is passed on, since returning the side would leave old tokens in
        // it.
        if (has_projection_metadata(tag_map) || !is_structural(e.kind)) throw;
        return SideProjection{std::string(t), tag_map, parts, choose_token_prefix(t)};
    }
    // The limit applies to the base text, so tokens from an earlier projection do not count.
    if (base.text.size() > options.max_input_bytes)
        throw PlaceholderError::counts(ErrorKind::InputTooLarge, base.text.size(),
                                       options.max_input_bytes);
    // A side without codes is one run: when it holds no placeholder either,
    // it stays as it is.
    std::vector<Occurrence> found;
    if (base.parts.empty() && base.tag_map.empty() && options.runtime_placeholders) {
        found = detect_occurrences(base.text, options);
        if (found.empty()) {
            SideProjection same;
            same.token_prefix = choose_token_prefix(base.text);
            // Same shape as a projected side: one run for the text, and no parts at all for an
            // empty text.
            if (!base.text.empty()) same.parts.push_back(PartRecord::text_run(base.text));
            same.text = std::move(base.text);
            return same;
        }
    }
    return project_base(std::move(base), std::move(found), options);
}

// Overrides the projection switches, so runtime placeholders are projected whatever the caller
// set. The limits and the choice of syntaxes carry over.
SideProjection project_text(std::string_view t, const Options& options) {
    Options o = options;
    o.runtime_placeholders = true;
    o.inline_placeholders = false;
    o.project_targets = false;
    return project_side(t, {}, {}, o);
}

void project_unit(UnitRecord& unit, const Options& options) {
    // Remembered because the tags are moved out next; a record that was present but empty is put
    // back at the end.
    const bool had_tags = unit.tags.has_value();
    TagsRecord tags = had_tags ? std::move(*unit.tags) : TagsRecord{};
    unit.tags.reset();
    auto take_over = [](std::string& text, TagMapRecord& map, std::vector<PartRecord>& parts,
                        SideProjection&& p) {
        // A side without codes or parts before and after keeps its text. plain_base may already
        // have emptied map and parts by now, but then their entries are in p.tag_map and the last
        // test lets the result through.
        if (!map.empty() || !parts.empty() || !p.tag_map.empty()) {
            text = std::move(p.text);
            map = std::move(p.tag_map);
            parts = std::move(p.parts);
        }
    };
    // A side without codes is one run; one without placeholders either comes
    // back as it is, so it is left alone.
    std::vector<Occurrence> found;
    // Also fills `found` for the call to project that follows, so the two must run in a pair on
    // the same side. Clearing it first keeps the findings of an earlier side out. A text over the
    // size limit counts as changed with nothing found, so project_side gets it and throws
    // InputTooLarge.
    auto unchanged = [&](std::string_view t, const TagMapRecord& map,
                         const std::vector<PartRecord>& parts) {
        found.clear();
        if (!map.empty() || !parts.empty() || t.size() > options.max_input_bytes) return false;
        if (!options.runtime_placeholders) return true;
        found = detect_occurrences(t, options);
        return found.empty();
    };
    // A side with codes but nothing to strip has its parts and map taken over.
    auto project = [&](std::string_view t, TagMapRecord& map, std::vector<PartRecord>& parts) {
        if (!found.empty())
            return project_base(BaseForm{std::string(t), {}, {}}, std::move(found), options);
        // On success the side's parts and map are already moved out, so an error after this leaves
        // the unit incomplete.
        if (std::optional<BaseForm> base = plain_base(t, parts, map)) {
            if (base->text.size() > options.max_input_bytes)
                throw PlaceholderError::counts(ErrorKind::InputTooLarge, base->text.size(),
                                               options.max_input_bytes);
            return project_base(std::move(*base), {}, options);
        }
        return project_side(t, parts, map, options);
    };
    if (!unchanged(unit.source, tags.source_tag_map, tags.source_parts))
        take_over(unit.source, tags.source_tag_map, tags.source_parts,
                  project(unit.source, tags.source_tag_map, tags.source_parts));
    if (options.project_targets) {
        if (unit.target && !unchanged(*unit.target, tags.target_tag_map, tags.target_parts))
            take_over(*unit.target, tags.target_tag_map, tags.target_parts,
                      project(*unit.target, tags.target_tag_map, tags.target_parts));
        for (auto& [locale, target] : unit.targets) {
            if (!target.text) {
                // Codes with no text to stand in cannot be projected; a target with neither is
                // skipped.
                if (target.tags && (!target.tags->tag_map.empty() || !target.tags->parts.empty()))
                    throw PlaceholderError::plain(ErrorKind::PartsTextMismatch);
                continue;
            }
            if (!target.tags && unchanged(*target.text, {}, {})) continue;
            if (target.tags && unchanged(*target.text, target.tags->tag_map, target.tags->parts))
                continue;
            // The whole record is moved, so its other fields return along with the new map and
            // parts.
            TargetTagsRecord tt = target.tags ? std::move(*target.tags) : TargetTagsRecord{};
            SideProjection p = project(*target.text, tt.tag_map, tt.parts);
            if (!tt.tag_map.empty() || !tt.parts.empty() || !p.tag_map.empty()) {
                target.text = std::move(p.text);
                tt.tag_map = std::move(p.tag_map);
                tt.parts = std::move(p.parts);
                target.tags = std::move(tt);
            }
        }
    }
    // A unit that came without tags gets a record only if a source or target side now has entries
    // or parts.
    if (had_tags || !tags.source_tag_map.empty() || !tags.target_tag_map.empty() ||
        !tags.source_parts.empty() || !tags.target_parts.empty())
        unit.tags = std::move(tags);
}

}  // namespace movra::placeholder
