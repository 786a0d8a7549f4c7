// Canonical form, placeholder signature and reform of memory candidates.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>

#include "placeholder/placeholder.hpp"
#include "placeholder/text.hpp"

namespace movra::placeholder {

namespace {

// Views into the occurrences, which outlive every map of slots.
struct SlotKey {
    // Slots are told apart by family and key, not by syntax: the key "0" in c-printf and in
    // python-percent, both of family 0, is one slot.
    std::uint8_t family;
    std::string_view key;
    bool operator==(const SlotKey&) const = default;
};
struct SlotKeyHash {
    std::size_t operator()(const SlotKey& k) const noexcept {
        return std::hash<std::string_view>{}(k.key) * 31 + k.family;
    }
};

// Numbers slots from 0 in order of first appearance and returns one number for each occurrence, in
// the same order. Keys a, b, a of one family give 0, 1, 0. Because the numbers depend on position
// and not on the key, texts with different names can still be compared.
std::vector<std::size_t> assign_slots(const std::vector<Occurrence>& occs) {
    std::unordered_map<SlotKey, std::size_t, SlotKeyHash> slots;
    std::vector<std::size_t> out;
    // Runs of one slot are common ('%s ... %s', '{0} ... {0}'): the last
    // occurrence's pair is checked before the map.
    const Occurrence* last = nullptr;
    std::size_t last_slot = 0;
    out.reserve(occs.size());
    for (const Occurrence& o : occs) {
        if (last && syntax_family(last->syntax) == syntax_family(o.syntax) && last->key == o.key) {
            out.push_back(last_slot);
            continue;
        }
        // The size is read before the insertion, so a new key takes the next free number, while a
        // known key keeps the number it already had.
        auto [it, fresh] = slots.try_emplace(SlotKey{syntax_family(o.syntax), o.key}, slots.size());
        out.push_back(it->second);
        last = &o;
        last_slot = it->second;
    }
    return out;
}

// Doubles every 0x1f found in plain text, since a single one delimits a token in the canonical
// text. Without this, text that happens to spell a token could equal a real placeholder. 'a',
// 0x1f, 'b' becomes 'a', 0x1f, 0x1f, 'b'.
void append_escaped_text(std::string& out, std::string_view piece) {
    for (std::size_t i = 0;;) {
        const std::size_t j = piece.find('\x1f', i);
        if (j == std::string_view::npos) {
            out.append(piece, i);
            return;
        }
        out.append(piece, i, j + 1 - i);
        out += '\x1f';
        i = j + 1;
    }
}

// Writes family:slot:role:type, for example "printf:0:value:string". The key is left out on
// purpose of comparison: "{name}" and "{user}" yield equal entries when their roles and types
// agree.
void append_entry(std::string& out, const Occurrence& o, std::size_t slot) {
    out += family_name(syntax_family(o.syntax));
    out += ':';
    // The largest 64-bit number has 20 digits, so the conversion fits and its error code needs no
    // test.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, slot);
    out.append(digits, r.ptr);
    out += ':';
    out += role_name(o.role);
    out += ':';
    out += value_type_name(o.value_type);
}

// Replaces each occurrence by a token and lists the same entries in the signature, joined by ';'.
// The occurrences must be in ascending order and must not overlap, because each gap is cut from
// the end of the one before. With no occurrences the signature is just "v1|".
CanonicalForm build_canonical_form(std::string_view t, const std::vector<Occurrence>& occs) {
    std::vector<std::size_t> slots = assign_slots(occs);
    CanonicalForm out;
    // A token or an entry is at most some 40 bytes longer than the placeholder.
    out.text.reserve(t.size() + 48 * occs.size());
    out.signature.reserve(3 + 40 * occs.size());
    out.signature = "v1|";
    std::size_t pos = 0;
    for (std::size_t i = 0; i < occs.size(); ++i) {
        const Occurrence& o = occs[i];
        append_escaped_text(out.text, t.substr(pos, o.start_byte - pos));
        if (i) out.signature += ';';
        // The token reuses the bytes just written to the signature, so the two outputs cannot
        // disagree about an entry.
        const std::size_t entry_start = out.signature.size();
        append_entry(out.signature, o, slots[i]);
        out.text += "\x1fmovra:";
        out.text.append(out.signature, entry_start);
        out.text += '\x1f';
        pos = o.end_byte;
    }
    append_escaped_text(out.text, t.substr(pos));
    return out;
}

// These three types may stand in for one another; other types match themselves or "any".
bool numeric_type(ValueType v) {
    return v == ValueType::Integer || v == ValueType::Number || v == ValueType::Float;
}

// The (role, value type) pairs met in one slot, one bit each.
constexpr unsigned kTypeCount = 10;
// Five roles of ten types take 50 bits. kTypeCount must exceed the highest ValueType number, or
// the bits of one role would run into those of the next.
static_assert(5 * kTypeCount <= 64);

// Each role owns a run of ten bits: role 1 with type 2 sets bit 12.
std::uint64_t fit_bit(Role r, ValueType v) {
    return std::uint64_t{1} << (static_cast<unsigned>(r) * kTypeCount + static_cast<unsigned>(v));
}

// The pairs that a placeholder of role r and value type v fits: the same role,
// and either type "any", the same type, or both numeric.
std::uint64_t fitting_pairs(Role r, ValueType v) {
    std::uint64_t types = 0;
    if (v == ValueType::Any) {
        // Sets all ten low bits, so "any" accepts whatever type the slot holds, though still under
        // the same role after the final shift.
        types = (std::uint64_t{1} << kTypeCount) - 1;
    } else {
        types = std::uint64_t{1} << static_cast<unsigned>(ValueType::Any);
        types |= std::uint64_t{1} << static_cast<unsigned>(v);
        if (numeric_type(v))
            for (ValueType n : {ValueType::Integer, ValueType::Number, ValueType::Float})
                types |= std::uint64_t{1} << static_cast<unsigned>(n);
    }
    return types << (static_cast<unsigned>(r) * kTypeCount);
}

// Returns the key as spelled in t, the text in which o was detected. Callers test has_key_span
// first, since the offsets mean something only then.
std::string_view key_text(std::string_view t, const Occurrence& o) {
    return t.substr(o.key_start_byte, o.key_end_byte - o.key_start_byte);
}

[[noreturn]] void fail_on(ErrorKind k, const Occurrence& o, std::string other = {}) {
    PlaceholderError e = PlaceholderError::texts(k, o.key, std::move(other));
    e.syntax = o.syntax;
    throw e;
}

// A target placeholder as it stands in the reformed text.
struct Placed {
    // Both pointers lead into the occurrence vectors of reform_target, which must stay unmodified
    // while these are in use. The offsets count bytes of the reformed text, not of the candidate
    // target.
    const Occurrence* target;
    const Occurrence* query;  // set when its key was rewritten to the query's
    std::uint64_t start, end;
};

// Reads the reformed text again: every target placeholder must come back at its
// place, of its syntax, role and value type, and a rewritten one with the
// query's key; nothing else may turn into a placeholder.
void check_reformed(std::string_view out, std::string_view qs, const std::vector<Placed>& placed,
                    const Options& options) {
    // Blames the last rewritten placeholder that starts at or before the offset, or else the first
    // rewritten one. With rewrites at 5 and 20, offset 12 blames 5, and so does offset 2.
    auto refuse_at = [&](std::uint64_t offset) {
        const Placed* blame = nullptr;
        for (const Placed& p : placed) {
            if (!p.query) continue;
            if (!blame || p.start <= offset) blame = &p;
            if (p.start > offset) break;
        }
        fail_on(ErrorKind::UnreformableTargetPlaceholder, *blame->target, blame->query->key);
    };
    std::vector<Occurrence> found;
    try {
        found = detect_occurrences(out, options);
    } catch (const PlaceholderError& e) {
        // For these two kinds the first number is a byte offset; for the others it is not, so the
        // search starts from 0.
        refuse_at(e.kind == ErrorKind::PlaceholderTooLong || e.kind == ErrorKind::NestingTooDeep
                      ? e.first
                      : 0);
    }
    // The common part is compared before the counts, so that an early mismatch is reported where
    // it begins.
    const std::size_t n = std::min(found.size(), placed.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Occurrence& f = found[i];
        const Placed& p = placed[i];
        const Occurrence& t = *p.target;
        bool same = f.start_byte == p.start && f.end_byte == p.end && f.syntax == t.syntax &&
                    f.role == t.role && f.value_type == t.value_type;
        if (same && p.query)
            same = f.has_key_span && key_text(out, f) == key_text(qs, *p.query);
        if (!same) refuse_at(std::min<std::uint64_t>(f.start_byte, p.start));
    }
    // When the counts differ, entry n exists in just the longer list, and its start marks the
    // surplus or lost placeholder.
    if (found.size() != placed.size())
        refuse_at(found.size() > n ? found[n].start_byte : placed[n].start);
}

}  // namespace

CanonicalForm canonicalize_text(std::string_view t, const Options& options) {
    return build_canonical_form(t, detect_occurrences(t, options));
}

// Rewrites the candidate's target ct so that its placeholders use the keys of the query qs,
// pairing them through the slots of the candidate's source cs. With cs "Hi {name}", ct "Hallo
// {name}" and qs "Hi {user}", all detected as brace, the result is "Hallo {user}".
ReformedTarget reform_target(std::string_view cs, std::string_view ct, std::string_view qs,
                             const Options& options) {
    std::vector<Occurrence> cs_occ = detect_occurrences(cs, options);
    std::vector<Occurrence> qs_occ = detect_occurrences(qs, options);
    std::vector<Occurrence> ct_occ = detect_occurrences(ct, options);
    CanonicalForm cs_form = build_canonical_form(cs, cs_occ);
    CanonicalForm qs_form = build_canonical_form(qs, qs_occ);
    // Equal signatures mean equally many occurrences with the same slots in the same order; this
    // is what lets a slot number of cs select an occurrence of qs below.
    if (cs_form.signature != qs_form.signature)
        throw PlaceholderError::texts(ErrorKind::IncompatibleSignature, cs_form.signature,
                                      qs_form.signature);
    std::vector<std::size_t> cs_slots = assign_slots(cs_occ), qs_slots = assign_slots(qs_occ);
    std::vector<const Occurrence*> query_by_slot(cs_occ.size(), nullptr);
    for (std::size_t i = 0; i < qs_occ.size(); ++i)
        if (qs_slots[i] < query_by_slot.size() && !query_by_slot[qs_slots[i]])
            query_by_slot[qs_slots[i]] = &qs_occ[i];
    // Per (family, key) of the candidate source: its first occurrence and the
    // (role, value type) pairs of all its occurrences.
    struct SourceSlot {
        std::size_t first;
        std::uint64_t pairs;
    };
    std::unordered_map<SlotKey, SourceSlot, SlotKeyHash> slot_map;
    for (std::size_t i = 0; i < cs_occ.size(); ++i) {
        const Occurrence& o = cs_occ[i];
        // A repeated key keeps the index of its first occurrence and just adds its role and type
        // to the pairs.
        auto it =
            slot_map.try_emplace(SlotKey{syntax_family(o.syntax), o.key}, SourceSlot{i, 0}).first;
        it->second.pairs |= fit_bit(o.role, o.value_type);
    }

    std::vector<std::string_view> pieces;
    // A placeholder adds at most four pieces: the gap before it, its text up to the key, the new
    // key and the rest. The one extra is the tail.
    pieces.reserve(4 * ct_occ.size() + 1);
    std::uint64_t length = 0;
    const std::uint64_t limit = options.max_input_bytes;
    auto piece = [&](std::string_view p) {
        // The sum saturates instead of wrapping, so an overflow still exceeds or meets the limit
        // rather than looking small.
        std::uint64_t next = length > std::numeric_limits<std::uint64_t>::max() - p.size()
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : length + p.size();
        if (next > limit) throw PlaceholderError::counts(ErrorKind::ReformOutputTooLarge, next, limit);
        length = next;
        if (!p.empty()) pieces.push_back(p);
    };
    std::vector<Placed> placed;
    placed.reserve(ct_occ.size());
    bool changed = false;
    std::size_t pos = 0;
    for (const Occurrence& t : ct_occ) {
        auto it = slot_map.find(SlotKey{syntax_family(t.syntax), t.key});
        if (it == slot_map.end()) fail_on(ErrorKind::UnmappedTargetPlaceholder, t);
        if ((it->second.pairs & fitting_pairs(t.role, t.value_type)) == 0)
            fail_on(ErrorKind::IncompatibleTargetPlaceholder, t);
        const Occurrence& s = cs_occ[it->second.first];
        const Occurrence* q = query_by_slot[cs_slots[it->second.first]];
        piece(ct.substr(pos, t.start_byte - pos));
        // The start is taken after the gap was added, so it is the placeholder's offset in the
        // output.
        Placed here{&t, nullptr, length, 0};
        const std::string_view written = ct.substr(t.start_byte, t.end_byte - t.start_byte);
        const std::string_view asked =
            q ? qs.substr(q->start_byte, q->end_byte - q->start_byte) : std::string_view{};
        if (q && q->syntax == t.syntax && written != asked &&
            written == cs.substr(s.start_byte, s.end_byte - s.start_byte)) {
            // Written as the candidate's source writes it: the query's form whole
            // (its key, flags and conversion).
            piece(asked);
            if (t.has_key_span && q->has_key_span) here.query = q;
            changed = true;
        } else if (q && t.has_key_span && q->has_key_span && key_text(ct, t) != key_text(qs, *q)) {
            // Replaces the key alone and keeps the target's own formatting: where the key span
            // covers the name, "{name:>5}" becomes "{user:>5}".
            piece(ct.substr(t.start_byte, t.key_start_byte - t.start_byte));
            piece(key_text(qs, *q));
            piece(ct.substr(t.key_end_byte, t.end_byte - t.key_end_byte));
            here.query = q;
            changed = true;
        } else {
            piece(ct.substr(t.start_byte, t.end_byte - t.start_byte));
        }
        here.end = length;
        placed.push_back(here);
        pos = t.end_byte;
    }
    piece(ct.substr(pos));
    ReformedTarget out;
    out.text.reserve(length);
    for (std::string_view p : pieces) out.text += p;
    // Unchanged output equals ct byte for byte, which was already scanned above, so a second
    // detection is needed just after a rewrite.
    if (changed) check_reformed(out.text, qs, placed, options);
    out.changed = changed;
    out.signature = std::move(qs_form.signature);
    return out;
}

}  // namespace movra::placeholder
