/*
 * Turns the stream reader's records into unit records, deciding for each one whether it is built
 * here, left plain for the caller, or not handled. Calls come in batches: begin_batch refreshes
 * the TMX language context, take runs for each record, and end_batch registers the target locales
 * the batch gathered. XLIFF takes its context once, in the constructor, and needs no work at
 * either end. The plural groups are not cleared between batches, so a gettext form can join a
 * group begun in an earlier one.
 */
#include "lib/unit_source.hpp"

#include <string_view>
#include <utility>

#include "lib/string_pairs.hpp"

namespace movra {

UnitSource::UnitSource(InterchangeFormat format, ReadMode mode,
                       const std::optional<std::string>& requested_source,
                       const std::optional<std::string>& requested_target,
                       const InterchangeHeader& opened, bool build_plain)
    : xliff_(format == InterchangeFormat::Xliff),
      build_plain_(build_plain),
      host_(opened, requested_source, requested_target) {
    ctx_.mode = mode;
    // An empty requested locale counts as no request, the same as an absent one.
    ctx_.requested_source = requested_source && !requested_source->empty();
    ctx_.requested_target = requested_target && !requested_target->empty();
    // Plural forms are linked to their groups here, as the host links them.
    ctx_.plural_forms = true;
    if (xliff_) {
        // The host passes the languages and version it read when the stream started.
        ctx_.target_locale = opened.target_locale;
        ctx_.document_target = opened.target_locale;
        ctx_.version = opened.format_version;
    }
}

bool UnitSource::begin_batch(const InterchangeHeader& live) {
    batch_complex_ = false;
    pending_.clear();
    if (xliff_) return true;
    // The host selects source tuvs by the document source once the stream has one.
    return host_.set_context(ctx_, live);
}

// Locales are registered only here, in the order the units named them, so the context set by
// begin_batch stays fixed while the batch is taken.
void UnitSource::end_batch(const InterchangeHeader& live) {
    if (xliff_) return;
    // Without a source in the header the host takes the one the units named.
    if (batch_complex_ && !host_.source_known()) host_.sync(live);
    for (const std::string& locale : pending_) host_.register_target(locale);
    pending_.clear();
}

UnitSource::Take UnitSource::take(InterchangeUnitRecord& record, SourcedUnit& out) {
    return xliff_ ? take_xliff(record, out) : take_tmx(record, out);
}

UnitSource::Take UnitSource::take_tmx(InterchangeUnitRecord& record, SourcedUnit& out) {
    if (!record.complex) {
        if (!build_plain_) return Take::Plain;
        // The key is copied before the record is moved from on the next line.
        out.key = record.unit_id;
        out.unit = plain_tmx_unit(std::move(record), ctx_);
        return Take::Built;
    }
    // Set before decoding, so a complex unit that is then declined still counts when end_batch
    // decides whether to sync the source.
    batch_complex_ = true;
    std::optional<DecodedUnit> d = decode_tmx_unit(record, ctx_);
    if (!d) return Take::NotHandled;
    for (std::string& locale : d->registered) pending_.push_back(std::move(locale));
    // Linking works on the decoded data in place, so it must come before the moves into out; a
    // form that cannot be linked is declined with out untouched.
    if (d->plural_form && !link_plural(d->data, *d->plural_form)) return Take::NotHandled;
    out.key = std::move(d->key);
    out.unit = std::move(d->data);
    return Take::Built;
}

UnitSource::Take UnitSource::take_xliff(InterchangeUnitRecord& record, SourcedUnit& out) {
    if (record.complex) {
        std::optional<DecodedUnit> d = decode_xliff_unit(record, ctx_);
        if (!d) return Take::NotHandled;
        if (d->plural_form && !link_plural(d->data, *d->plural_form)) return Take::NotHandled;
        out.key = std::move(d->key);
        out.unit = std::move(d->data);
        return Take::Built;
    }
    // Ids ending in "]" skip this branch and are built even when build_plain_ is off, since a
    // plural form has to be entered in its group.
    if (!record.unit_id.ends_with("]")) {
        if (!build_plain_) return Take::Plain;
        out.key = record.unit_id;
        std::optional<UnitRecord> plain = plain_xliff_unit(record);
        if (!plain) return Take::NotHandled;
        out.unit = std::move(*plain);
        return Take::Built;
    }
    // Built as any record; a gettext plural form takes its plural from its group.
    std::optional<std::pair<std::string, std::string>> form = gettext_plural_id(record.unit_id);
    // plain_xliff_unit refuses a record whose id is a plural form, so the id is taken away for the
    // call and put back before the result is tested; a declined record thus keeps its id. An id
    // such as "a[b]" has no numeric index and is built without a plural.
    std::string id = std::move(record.unit_id);
    record.unit_id.clear();
    std::optional<UnitRecord> plain = plain_xliff_unit(record);
    record.unit_id = id;
    if (!plain) return Take::NotHandled;
    if (form) add_plural(*plain, form->first, form->second);
    out.key = std::move(id);
    out.unit = std::move(*plain);
    return Take::Built;
}

// With root "7", form 0 "file" stores "file" as the group's msgid and has an empty variant. Form 1
// "files" then gets variant "files", msgid "file" and msgid_plural "files".
void UnitSource::add_plural(UnitRecord& unit, const std::string& root, const std::string& index) {
    auto found = plural_groups_.find(root);
    std::string msgid;
    std::string msgid_plural;
    PluralRecord plural;
    plural.extensions.emplace_back("gettext_index", index);
    // A later form met before its group exists starts the group with its own source, which serves
    // as msgid, variant and msgid_plural at once; a form 0 arriving afterwards replaces the
    // group's entry.
    if (index == "0" || found == plural_groups_.end()) {
        plural.variant = index == "0" ? std::string() : unit.source;
        plural_groups_[root] = unit.source;
        msgid = unit.source;
        msgid_plural = plural.variant;
    } else {
        plural.variant = unit.source;
        msgid = found->second;
        msgid_plural = unit.source;
    }
    unit.plural = std::move(plural);
    set_absent(unit.extensions, "po_msgid", msgid);
    if (!msgid_plural.empty()) set_absent(unit.extensions, "po_msgid_plural", msgid_plural);
    set_absent(unit.extensions, "gettext_index", index);
    set_absent(unit.extensions, "po_entry_index", root);
}

// The counterpart of add_plural for decoded units, whose Plural is already built. Returning false
// makes the caller decline the unit.
bool UnitSource::link_plural(UnitRecord& unit, const DecodedUnit::PluralForm& form) {
    auto found = plural_groups_.find(form.root);
    // Form 0, or the first form seen of a group, sets the group's msgid from its own po_msgid, so
    // it must carry one and a plural too.
    if (found == plural_groups_.end() || form.index == "0") {
        const std::string* msgid = nullptr;
        for (const auto& [k, v] : unit.extensions) {
            if (k == "po_msgid") msgid = &v;
        }
        if (!msgid || !unit.plural) return false;
        plural_groups_[form.root] = *msgid;
        return true;
    }
    // Only a form decoded without a po_msgid takes the group's; one that brought its own keeps it.
    if (form.msgid_open) set_key(unit.extensions, "po_msgid", found->second);
    return true;
}

}  // namespace movra
