// Canonical form, placeholder signature and reform of memory candidates.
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
    std::uint8_t family;
    std::string_view key;
    bool operator==(const SlotKey&) const = default;
};
struct SlotKeyHash {
    std::size_t operator()(const SlotKey& k) const noexcept {
        return std::hash<std::string_view>{}(k.key) * 31 + k.family;
    }
};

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
        auto [it, fresh] = slots.try_emplace(SlotKey{syntax_family(o.syntax), o.key}, slots.size());
        out.push_back(it->second);
        last = &o;
        last_slot = it->second;
    }
    return out;
}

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

void append_entry(std::string& out, const Occurrence& o, std::size_t slot) {
    out += family_name(syntax_family(o.syntax));
    out += ':';
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, slot);
    out.append(digits, r.ptr);
    out += ':';
    out += role_name(o.role);
    out += ':';
    out += value_type_name(o.value_type);
}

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

bool numeric_type(ValueType v) {
    return v == ValueType::Integer || v == ValueType::Number || v == ValueType::Float;
}
bool compatible(ValueType a, ValueType b) {
    return a == ValueType::Any || b == ValueType::Any || a == b || (numeric_type(a) && numeric_type(b));
}

}  // namespace

CanonicalForm canonicalize_text(std::string_view t, const Options& options) {
    return build_canonical_form(t, detect_occurrences(t, options));
}

ReformedTarget reform_target(std::string_view cs, std::string_view ct, std::string_view qs,
                             const Options& options) {
    std::vector<Occurrence> cs_occ = detect_occurrences(cs, options);
    std::vector<Occurrence> qs_occ = detect_occurrences(qs, options);
    std::vector<Occurrence> ct_occ = detect_occurrences(ct, options);
    CanonicalForm cs_form = build_canonical_form(cs, cs_occ);
    CanonicalForm qs_form = build_canonical_form(qs, qs_occ);
    if (cs_form.signature != qs_form.signature)
        throw PlaceholderError::texts(ErrorKind::IncompatibleSignature, cs_form.signature,
                                      qs_form.signature);
    std::vector<std::size_t> cs_slots = assign_slots(cs_occ), qs_slots = assign_slots(qs_occ);
    std::vector<const Occurrence*> query_by_slot(cs_occ.size(), nullptr);
    for (std::size_t i = 0; i < qs_occ.size(); ++i)
        if (qs_slots[i] < query_by_slot.size() && !query_by_slot[qs_slots[i]])
            query_by_slot[qs_slots[i]] = &qs_occ[i];
    std::unordered_map<SlotKey, std::size_t, SlotKeyHash> slot_map;
    for (std::size_t i = 0; i < cs_occ.size(); ++i)
        slot_map.try_emplace(SlotKey{syntax_family(cs_occ[i].syntax), cs_occ[i].key}, i);

    std::vector<std::string_view> pieces;
    pieces.reserve(4 * ct_occ.size() + 1);
    std::uint64_t length = 0;
    const std::uint64_t limit = options.max_input_bytes;
    auto piece = [&](std::string_view p) {
        std::uint64_t next = length > std::numeric_limits<std::uint64_t>::max() - p.size()
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : length + p.size();
        if (next > limit) throw PlaceholderError::counts(ErrorKind::ReformOutputTooLarge, next, limit);
        length = next;
        if (!p.empty()) pieces.push_back(p);
    };
    bool changed = false;
    std::size_t pos = 0;
    for (const Occurrence& t : ct_occ) {
        auto it = slot_map.find(SlotKey{syntax_family(t.syntax), t.key});
        if (it == slot_map.end()) {
            PlaceholderError e = PlaceholderError::texts(ErrorKind::UnmappedTargetPlaceholder, t.key);
            e.syntax = t.syntax;
            throw e;
        }
        const Occurrence& s = cs_occ[it->second];
        const Occurrence* q = query_by_slot[cs_slots[it->second]];
        if (t.role != s.role || !compatible(t.value_type, s.value_type)) {
            PlaceholderError e = PlaceholderError::texts(ErrorKind::IncompatibleTargetPlaceholder, t.key);
            e.syntax = t.syntax;
            throw e;
        }
        piece(ct.substr(pos, t.start_byte - pos));
        if (q && t.has_key_span && q->has_key_span &&
            ct.substr(t.key_start_byte, t.key_end_byte - t.key_start_byte) !=
                qs.substr(q->key_start_byte, q->key_end_byte - q->key_start_byte)) {
            piece(ct.substr(t.start_byte, t.key_start_byte - t.start_byte));
            piece(qs.substr(q->key_start_byte, q->key_end_byte - q->key_start_byte));
            piece(ct.substr(t.key_end_byte, t.end_byte - t.key_end_byte));
            changed = true;
        } else {
            piece(ct.substr(t.start_byte, t.end_byte - t.start_byte));
        }
        pos = t.end_byte;
    }
    piece(ct.substr(pos));
    ReformedTarget out;
    out.text.reserve(length);
    for (std::string_view p : pieces) out.text += p;
    out.changed = changed;
    out.signature = std::move(qs_form.signature);
    return out;
}

}  // namespace movra::placeholder
