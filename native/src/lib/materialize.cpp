// movra._movra_native.materialize_interchange: a whole TMX or XLIFF file as one
// BaseStructure, or None when the file cannot be taken without loss.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/host_build.hpp"
#include "lib/host_languages.hpp"
#include "lib/interchange_options.hpp"
#include "lib/interchange_reader.hpp"
#include "lib/py.hpp"
#include "lib/string_pairs.hpp"
#include "lib/unit_decode.hpp"
#include "lib/unit_projector.hpp"
#include "placeholder/placeholder.hpp"

namespace movra::entry {
namespace {

constexpr std::size_t kMaterializeBatch = 256;

// Closes the stream on every way out.
struct StreamGuard {
    InterchangeStream stream;
    ~StreamGuard() {
        if (stream) close_interchange_stream(*stream);
    }
};

// XLIFF files that name two target locales, or two source languages, cannot
// be one document.
bool one_language_pair(const InterchangeStreamState& stream) noexcept {
    return stream_header(stream).target_locales.size() <= 1 && !stream_sources_disagree(stream);
}

// The dict built from `pairs` maps `key` to `value` (a repeated key takes
// its last value there).
bool holds(const StringPairs& pairs, std::string_view key, std::string_view value) noexcept {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (it->first == key) return it->second == value;
    }
    return false;
}

struct Built {
    std::string key;
    UnitRecord unit;
    std::vector<std::string> registered;  // target locales the unit registers, in order
    // A gettext plural form ("root[index]" id): its group's root and its index.
    std::optional<std::pair<std::string, std::string>> plural_form;
    // A plural form the decoder built, to link to its group.
    std::optional<DecodedUnit::PluralForm> decoded_plural;
};

// The gettext plural groups of an XLIFF file made from PO, completed unit by
// unit as the host's streamed read completes them: a form joins the group of its
// root; the group's first form, built already, takes the second form's text as
// its plural variant and "po_msgid_plural".
class PluralGroups {
public:
    struct Group {
        std::string source;
        bool open = false;  // the first form's variant is still empty
        py::Ref plural;
        py::Ref extensions;
        // Keys the first form's folded target added: the streamed read folds after
        // the group is complete, so they follow "po_msgid_plural".
        std::vector<std::string> folded;

        // A new first form, without the lock: the host objects of the one before
        // stay until this form's are kept, for completions still due to it.
        void start(std::string msgid, bool variant_empty) {
            source = std::move(msgid);
            open = variant_empty;
        }
    };
    // What the host objects of a form need once it is built.
    struct Action {
        Group* keep = nullptr;      // a new group: keep the form's plural and extensions
        Group* complete = nullptr;  // complete this group's first form with `text`
        std::string text;
    };

    // Gives `unit` its plural and PO keys (no lock needed).
    Action add(UnitRecord& unit, const std::string& root, const std::string& index) {
        Action action;
        auto found = groups_.find(root);
        std::string msgid;
        std::string msgid_plural;
        PluralRecord plural;
        plural.extensions.emplace_back("gettext_index", index);
        if (index == "0" || found == groups_.end()) {
            plural.variant = index == "0" ? std::string() : unit.source;
            Group& g = groups_[root];
            g.start(unit.source, plural.variant.empty());
            action.keep = &g;
            msgid = unit.source;
            msgid_plural = plural.variant;
        } else {
            Group& g = found->second;
            if (g.open) {
                action.complete = &g;
                action.text = unit.source;
                // An empty text leaves the variant empty: a later form completes it.
                g.open = action.text.empty();
            }
            plural.variant = unit.source;
            msgid = g.source;
            msgid_plural = unit.source;
        }
        unit.plural = std::move(plural);
        set_absent(unit.extensions, "po_msgid", msgid);
        if (!msgid_plural.empty()) set_absent(unit.extensions, "po_msgid_plural", msgid_plural);
        set_absent(unit.extensions, "gettext_index", index);
        set_absent(unit.extensions, "po_entry_index", root);
        return action;
    }

    // A form the decoder built with its plural: linked as the host links it. None
    // when the first form of a group lacks the msgid the group is known by.
    std::optional<Action> link(UnitRecord& unit, const DecodedUnit::PluralForm& form) {
        Action action;
        auto found = groups_.find(form.root);
        if (found == groups_.end() || form.index == "0") {
            const std::string* msgid = nullptr;
            for (const auto& [k, v] : unit.extensions) {
                if (k == "po_msgid") msgid = &v;
            }
            if (!msgid || !unit.plural) return std::nullopt;
            Group& g = groups_[form.root];
            g.start(*msgid, unit.plural->variant.empty());
            action.keep = &g;
            return action;
        }
        Group& g = found->second;
        if (form.msgid_open) set_key(unit.extensions, "po_msgid", g.source);
        if (g.open && unit.plural) {
            action.complete = &g;
            action.text = unit.plural->variant;
            g.open = action.text.empty();
        }
        return action;
    }

    // Lock held, once the form's `Data` is built.
    static void built(const Action& action, PyObject* data, std::vector<std::string> folded) {
        if (action.keep) {
            action.keep->folded = std::move(folded);
            action.keep->plural = py::check(PyObject_GetAttrString(data, "plural"));
            action.keep->extensions = py::check(PyObject_GetAttrString(data, "extensions"));
        }
        if (action.complete) {
            Group& g = *action.complete;
            py::Ref text = py::new_text(action.text);
            if (g.plural && g.plural.get() != Py_None) {
                py::check(PyObject_SetAttrString(g.plural.get(), "variant", text.get()));
            }
            PyObject* extensions = g.extensions.get();
            if (extensions && PyDict_Check(extensions)) {
                py::Ref name = py::new_text("po_msgid_plural");
                const bool fresh = !py::check(PyDict_Contains(extensions, name.get()));
                py::check(PyDict_SetItem(extensions, name.get(), text.get()));
                for (std::size_t i = 0; fresh && i < g.folded.size(); ++i) {
                    py::Ref folded_key = py::new_text(g.folded[i]);
                    PyObject* found = PyDict_GetItemWithError(extensions, folded_key.get());
                    if (found == nullptr) {
                        if (PyErr_Occurred()) throw py::Pending{};
                        continue;
                    }
                    py::Ref value = py::Ref::borrow(found);
                    py::check(PyDict_DelItem(extensions, folded_key.get()));
                    py::check(PyDict_SetItem(extensions, folded_key.get(), value.get()));
                }
            }
        }
    }

private:
    std::unordered_map<std::string, Group> groups_;  // nodes stay put as it grows
};

// Every record of the batch as the host's streamed read builds it; false when
// one of them is not handled here (the host's reads take the whole file).
bool build_batch(InterchangeBatch& batch, const UnitDecodeContext& ctx, bool xliff,
                 bool decodable, std::vector<Built>& built, bool& any_complex) {
    built.reserve(batch.records.size());
    for (InterchangeUnitRecord& r : batch.records) {
        Built b;
        if (r.complex) {
            any_complex = true;
            if (!decodable) return false;
            std::optional<DecodedUnit> d = xliff ? decode_xliff_unit(r, ctx) : decode_tmx_unit(r, ctx);
            if (!d) return false;
            b.key = std::move(d->key);
            b.unit = std::move(d->data);
            b.decoded_plural = std::move(d->plural_form);
            if (!xliff) b.registered = std::move(d->registered);
        } else if (!xliff) {
            b.key = r.unit_id;
            b.unit = plain_tmx_unit(std::move(r), ctx);
        } else {
            b.key = r.unit_id;
            b.plural_form = gettext_plural_id(r.unit_id);
            std::optional<UnitRecord> plain;
            if (r.unit_id.ends_with("]")) {
                // Built as any record; its plural comes from its group below.
                std::string id = std::move(r.unit_id);
                r.unit_id.clear();
                plain = plain_xliff_unit(r);
                r.unit_id = std::move(id);
            } else {
                plain = plain_xliff_unit(r);
            }
            if (!plain) return false;
            b.unit = std::move(*plain);
        }
        built.push_back(std::move(b));
    }
    return true;
}

// The target locale XLIFF units fold their target for: the header's only one.
std::optional<std::string> single_target(const InterchangeHeader& h) {
    if (h.target_locales.size() == 1 && h.target_locale && !h.target_locale->empty()) {
        return h.target_locale;
    }
    return std::nullopt;
}

// The unit's target for `locale` becomes its own target, status, plural, meta,
// comments, extensions and target tags; `targets` is emptied.
// The keys the target's extensions add to the unit's, in order.
std::vector<std::string> fold_single_target(UnitRecord& unit, const std::string& locale) {
    std::vector<std::string> added;
    std::optional<TargetRecord> found;
    for (auto& [k, v] : unit.targets) {
        if (k == locale) {
            found = std::move(v);
            break;
        }
    }
    unit.targets.clear();
    if (!found) return added;
    TargetRecord& t = *found;
    unit.target = std::move(t.text);
    unit.status = t.status;
    if (t.plural) unit.plural = std::move(t.plural);
    // The unit's own meta (dates, usage) stays when the target holds none.
    if (t.meta != MetaRecord{}) unit.meta = std::move(t.meta);
    if (!t.comments.empty()) unit.comments = std::move(t.comments);
    for (auto& [k, v] : t.extensions) {
        if (!has_key(unit.extensions, k)) added.push_back(k);
        set_key(unit.extensions, k, v);
    }
    if (unit.tags) {
        if (t.tags) {
            unit.tags->target_tag_map = std::move(t.tags->tag_map);
            unit.tags->target_parts = std::move(t.tags->parts);
        } else {
            unit.tags->target_tag_map.clear();
            unit.tags->target_parts.clear();
        }
    } else if (t.tags && (!t.tags->tag_map.empty() || !t.tags->parts.empty())) {
        TagsRecord tags;
        tags.target_tag_map = std::move(t.tags->tag_map);
        tags.target_parts = std::move(t.tags->parts);
        unit.tags = std::move(tags);
    }
    return added;
}


}  // namespace

PyObject* materialize_interchange(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("materialize_interchange", 2, "path", "format_name", "source_language",
                       "target_language", "domain", "mode", "project", "runtime_placeholders",
                       "inline_placeholders", "syntaxes", "max_placeholders");
        auto a = sig.match(args, nargs, kwnames);
        const std::string path = a.text(0);
        const std::string format_name = a.text(1);
        std::optional<std::string> source = a.opt_text(2);
        std::optional<std::string> target = a.opt_text(3);
        const std::optional<std::string> given_source = source;
        const std::optional<std::string> given_target = target;
        const std::optional<std::string> domain = a.opt_text(4);
        const std::string mode_name = a.text_or(5, "full");
        const InterchangeFormat format = parse_format_name(format_name);
        const ReadMode mode = parse_read_mode(mode_name);
        const bool xliff = format == InterchangeFormat::Xliff;
        // With `project`, each unit's placeholders are projected as the host's
        // streamed read has the reader project them.
        const bool project = a.bool_or(6, false);
        placeholder::OptionArguments option_args;
        option_args.syntaxes = a.opt_text_list(9);
        std::optional<UnitProjector> projector;
        if (project) {
            projector.emplace(std::move(option_args), a.bool_or(7, true), a.bool_or(8, true),
                              a.u64_or(10, UnitProjector::kDocumentLimit));
            if (!projector->usable()) return py::none();
        }

        StreamGuard guard;
        {
            std::optional<Result<InterchangeStream, InterchangeError>> opened;
            {
                py::Unlocked nogil;
                opened.emplace(open_interchange_file(path, format, std::move(source),
                                                     std::move(target), mode, false));
            }
            if (!*opened) throw interchange_error_to_exception(std::move(*opened).error());
            guard.stream = std::move(**opened);
        }
        InterchangeStreamState& stream = *guard.stream;

        DataModelHandles handles = load_data_model_classes();
        py::Ref data = py::check(PyDict_New());
        const bool with_domain = domain && !domain->empty();
        HostLanguages host(stream_header(stream), given_source, given_target);
        UnitDecodeContext ctx;
        ctx.mode = mode;
        ctx.requested_source = given_source && !given_source->empty();
        ctx.requested_target = given_target && !given_target->empty();
        if (with_domain) ctx.domain = *domain;
        if (xliff) {
            // Plural forms are linked to their groups here, as the host links them.
            ctx.plural_forms = true;
            ctx.target_locale = stream_header(stream).target_locale;
            ctx.document_target = ctx.target_locale;
            ctx.version = stream_header(stream).format_version;
        }
        // XLIFF with one target locale: each unit's target for it folds into the
        // unit's own fields, as the host's whole-file read does; every unit is
        // built under the locale the finished header settles on.
        std::optional<std::optional<std::string>> folded_for;
        PluralGroups plurals;

        // Nothing built here can be garbage before the structure is returned.
        py::GcPause pause;
        for (;;) {
            InterchangeBatch batch;
            std::vector<Built> built;
            bool handled = true;
            bool any_complex = false;
            std::vector<PluralGroups::Action> actions;
            {
                py::Unlocked nogil;
                batch = read_interchange_batch(stream, kMaterializeBatch);
                // Records read before an error are built too: the streamed read hands
                // them on before it raises.
                const bool decodable = xliff || host.set_context(ctx, stream_header(stream));
                handled = build_batch(batch, ctx, xliff, decodable, built, any_complex);
                actions.resize(built.size());
                for (std::size_t i = 0; handled && i < built.size(); ++i) {
                    Built& b = built[i];
                    if (b.plural_form) {
                        actions[i] = plurals.add(b.unit, b.plural_form->first, b.plural_form->second);
                    } else if (b.decoded_plural) {
                        auto linked = plurals.link(b.unit, *b.decoded_plural);
                        if (!linked) handled = false;
                        if (linked) actions[i] = std::move(*linked);
                    }
                }
            }
            if (!handled) return py::none();
            // Each unit is projected right before it is built, so that the projected
            // records of one unit at a time are held. What the batch answers stays
            // as if all were projected first: a unit that fails to project, then the
            // batch's read error, then a decline.
            std::size_t projected = 0;
            auto project_next = [&] {
                Built& b = built[projected++];
                if (!projector) return;
                std::optional<std::string> failed;
                {
                    py::Unlocked nogil;
                    failed = projector->project(b.unit);
                }
                if (failed) raise_unit_read_error(b.key, *failed, path);
            };
            auto decline = [&] {
                while (projected < built.size()) project_next();
                if (batch.error) throw interchange_error_to_exception(std::move(*batch.error));
                return py::none();
            };
            if (batch.records.empty()) {
                if (batch.error) throw interchange_error_to_exception(std::move(*batch.error));
                break;
            }
            if (xliff && !one_language_pair(stream)) return decline();
            if (xliff) {
                std::optional<std::string> fold = single_target(stream_header(stream));
                if (!folded_for) folded_for = fold;
                if (*folded_for != fold) return decline();
            } else if (any_complex && !host.source_known()) {
                host.sync(stream_header(stream));
            }
            for (std::size_t i = 0; i < built.size(); ++i) {
                project_next();
                Built& b = built[i];
                UnitRecord& unit = b.unit;
                for (const std::string& locale : b.registered) host.register_target(locale);
                std::vector<std::string> folded;
                if (xliff) {
                    // A target of a file without a target language has none: folding it
                    // under another file's would give it one.
                    if (*folded_for && unit.target && unit.targets.empty()) return decline();
                    if (*folded_for) folded = fold_single_target(unit, **folded_for);
                    if (!has_key(unit.extensions, "unit_id")) unit.extensions.emplace_back("unit_id", b.key);
                    if (with_domain) set_key(unit.extensions, "domain", *domain);
                }
                py::Ref key = py::new_text(b.key);
                const bool id_extension = holds(unit.extensions, "unit_id", b.key);
                py::Ref value =
                    build_data_object(handles, std::move(unit), id_extension ? key.get() : nullptr);
                // The host's reads merge units under a repeated id.
                PyObject* kept = PyDict_SetDefault(data.get(), key.get(), value.get());
                if (!kept) throw py::Pending{};
                if (kept != value.get()) return decline();
                PluralGroups::built(actions[i], value.get(), std::move(folded));
            }
            if (batch.error) throw interchange_error_to_exception(std::move(*batch.error));
            if (batch.done) break;
        }
        if (xliff && !one_language_pair(stream)) return py::none();
        if (xliff && folded_for && *folded_for != single_target(stream_header(stream))) {
            return py::none();
        }

        InterchangeHeader header = close_interchange_stream(stream);
        guard.stream.reset();
        DocumentFields fields = header_document_fields(std::move(header));
        return build_base_structure(handles.base_structure.get(), std::move(fields),
                                    std::move(data));
    });
}

}  // namespace movra::entry
