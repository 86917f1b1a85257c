/*
 * Marks entity occurrences in a text as HTML, replaces them with tags, and turns reviewed markup
 * into its anonymized form. build_html and build_masked_text sort the occurrences by start and
 * sweep once with a cursor: the text before a record is copied, the record is written and the
 * cursor jumps to its end, so a record that starts behind the cursor is dropped. Ranges are
 * half-open offsets in UTF-32 characters. build_anonymized makes the same kind of sweep over the
 * marks from find_marks, then derives the plain text from the finished HTML.
 */
#include "core/anonymizer.h"

#include <algorithm>
#include <tuple>

#include "core/markup_scan.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace {

// The pointer refers to an element of the caller's vector, which must stay unchanged while the
// records are in use.
struct OccRec {
    size_t start, end;
    const Entity* entity;
};

std::vector<OccRec> sorted_occurrences(const std::vector<Entity>& entities) {
    std::vector<OccRec> recs;
    for (const auto& e : entities)
        for (const auto& [s, en] : e.occurrences) recs.push_back({s, en, &e});
    // Stability settles ties: of two records with the same start, the one from the earlier entity
    // is met first, even if the other is longer.
    std::stable_sort(recs.begin(), recs.end(), [](const OccRec& a, const OccRec& b) { return a.start < b.start; });
    return recs;
}

}  // namespace

std::vector<std::u32string_view> split_paragraphs(std::u32string_view text) {
    std::vector<std::u32string_view> out;
    size_t start = 0;
    while (true) {
        const size_t sep = text.find(U"\n\n", start);
        if (sep == std::u32string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, sep - start));
        // Only two line breaks are consumed, so "a\n\n\nb" gives "a" and "\nb", and a trailing
        // separator gives a last empty paragraph.
        start = sep + 2;
    }
    return out;
}

std::u32string build_html(std::u32string_view text, const std::vector<Entity>& entities) {
    const auto recs = sorted_occurrences(entities);
    std::u32string out;
    out.reserve(text.size() * 11 / 10 + recs.size() * 48);
    size_t offset = 0;
    // Records are sorted by start, so each paragraph only needs the records from its start onwards.
    size_t first = 0;
    for (const auto para : split_paragraphs(text)) {
        const size_t p_start = offset, p_end = offset + para.size();
        size_t cursor = p_start;
        out += U"<p>";
        while (first < recs.size() && recs[first].start < p_start) ++first;
        for (size_t i = first; i < recs.size() && recs[i].start <= p_end; ++i) {
            const OccRec& r = recs[i];
            // A record running past the paragraph's end is wrapped nowhere: its start lies before
            // the next paragraph, so it is skipped there too. Its text still comes out, escaped.
            if (r.end > p_end) continue;
            // After a record [0, 5), one at [3, 8) is dropped and one at [5, 8) is kept.
            if (r.start < cursor) continue;
            out += html_escape(text.substr(cursor, r.start - cursor));
            out += U"<span class=\"ent\" data-id=\"";
            out += utf8_to_u32(r.entity->id);
            out += U"\" data-type=\"";
            out += utf8_to_u32(type_key(r.entity->type));
            out += U"\">";
            out += html_escape(text.substr(r.start, r.end - r.start));
            out += U"</span>";
            cursor = r.end;
        }
        out += html_escape(text.substr(cursor, p_end - cursor));
        out += U"</p>";
        // Steps over the two line breaks that split_paragraphs removed; the two must agree, or
        // later records land on the wrong text.
        offset = p_end + 2;
    }
    return out;
}

std::u32string build_masked_text(std::u32string_view text, const std::vector<Entity>& entities) {
    struct TagRec {
        size_t start, end;
        const std::u32string* tag;
    };
    std::vector<std::u32string> tags;
    tags.reserve(entities.size());
    for (const auto& e : entities) tags.push_back(utf8_to_u32(compute_id_tag(type_key(e.type), e.subtype, e.text, e.seq)));
    // The records point into tags, which must not grow from here on, or the pointers would dangle.
    std::vector<TagRec> recs;
    for (size_t i = 0; i < entities.size(); ++i)
        for (const auto& [s, en] : entities[i].occurrences) recs.push_back({s, en, &tags[i]});
    std::stable_sort(recs.begin(), recs.end(), [](const TagRec& a, const TagRec& b) { return a.start < b.start; });
    std::u32string out;
    size_t cursor = 0;
    for (const auto& r : recs) {
        // The second test keeps substr in range: it throws when its position lies beyond the text.
        if (r.start < cursor || r.start > text.size()) continue;
        out.append(text.substr(cursor, r.start - cursor));
        out += *r.tag;
        cursor = std::min(r.end, text.size());
    }
    out.append(text.substr(std::min(cursor, text.size())));
    return out;
}

std::vector<FindingMark> find_marks(std::u32string_view html) {
    std::vector<FindingMark> out;
    for (const MarkMatch& m : scan_finding_marks(html))
        out.push_back({m.whole.start, m.whole.end,
                       u32_to_utf8(html.substr(m.id.start, m.id.end - m.id.start)),
                       std::u32string(html.substr(m.inner.start, m.inner.end - m.inner.start))});
    return out;
}

std::pair<std::u32string, std::u32string> build_anonymized(std::u32string_view html_in, const StatusMap& statuses,
                                                           const EntityLookup& entity_lookup, const LinkMap* links) {
    std::u32string html;
    html.reserve(html_in.size());
    size_t cursor = 0;
    for (const auto& mark : find_marks(html_in)) {
        html.append(html_in.substr(cursor, mark.start - cursor));
        cursor = mark.end;
        const auto st = statuses.find(mark.id);
        // An id without a status counts as not rejected.
        const bool rejected = st != statuses.end() && st->second == "rejected";
        if (entity_lookup.contains(mark.id) && !rejected) {
            html += U"<span style=\"font-weight:700\">";
            html += html_escape(utf8_to_u32(effective_tag(mark.id, entity_lookup, links)));
            html += U"</span>";
        } else {
            html += U"<span style=\"border-bottom:1px dotted var(--rust)\">";
            // Already HTML, so it is copied as it is; escaping would turn "&amp;" into
            // "&amp;amp;".
            html += mark.inner_html;
            html += U"</span>";
        }
    }
    html.append(html_in.substr(cursor));

    std::u32string plain;
    bool first = true;
    for (const Range& r : scan_paragraphs(html)) {
        if (!first) plain += U"\n\n";
        first = false;
        // Tags go before entities are decoded: the other way round, a literal "&lt;b&gt;" would
        // become "<b>" and be stripped as a tag.
        plain += html_unescape(strip_tags(std::u32string_view(html).substr(r.start, r.end - r.start)));
    }
    return {std::move(html), std::move(plain)};
}

}  // namespace nimbrel
