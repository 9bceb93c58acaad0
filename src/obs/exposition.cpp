/*
 * Writes a metric Family in the Prometheus text format. Escape handles backslash and line feed,
 * and double quote only for label values. LabelSet turns a flat name/value list into a brace set.
 * FormatValue spells out infinities and NaN. AppendFamily writes the HELP and TYPE lines, then one
 * block per series in the order AllSeries returns them. Counters are printed as raw integers.
 * Gauge values and histogram sums are stored as the bit pattern of a double and read back with
 * bit_cast.
 */
#include "obs/exposition.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "obs/registry.h"

namespace vn::obs {
namespace {

// Help text calls this with quote=false, so a double quote in help text is written as is.
std::string Escape(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// {a="x",b="y"} with `extra` (already written as name="value") last; empty
// when there is nothing to write.
std::string LabelSet(const std::vector<std::string>& labels, std::string_view extra = {}) {
  std::string out;
  // The labels alternate name and value, for example {"group","ops","class","2xx"} gives
  // {group="ops",class="2xx"}. A trailing name without a value is left out, and names are not
  // escaped.
  for (std::size_t i = 0; i + 1 < labels.size(); i += 2) {
    out += out.empty() ? "{" : ",";
    out += labels[i];
    out += "=\"";
    out += EscapeLabelValue(labels[i + 1]);
    out += '"';
  }
  if (!extra.empty()) {
    out += out.empty() ? "{" : ",";
    out += extra;
  }
  if (!out.empty()) out += '}';
  return out;
}

std::string_view TypeName(Kind k) {
  switch (k) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  // This is reached only when a Kind holds a value outside its named cases.
  return "untyped";
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) { return Escape(v, true); }

std::string FormatValue(double v) {
  // NaN and infinities are handled before fmt, which would print them in its own spelling.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form that reads back gives, for example, 42.0 as "42" and 0.005 as "0.005".
  return fmt::format("{}", v);
}

void AppendFamily(std::string& out, const Family& f) {
  const std::string& name = f.Name();
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, Escape(f.Help(), false), name, TypeName(f.kind()));
  for (const Series* s : f.AllSeries()) {
    switch (f.kind()) {
      case Kind::kCounter:
        out += fmt::format("{}{} {}\n", name, LabelSet(s->labels), s->value.load(std::memory_order_relaxed));
        break;
      case Kind::kGauge:
        out += fmt::format("{}{} {}\n", name, LabelSet(s->labels),
                           FormatValue(std::bit_cast<double>(s->value.load(std::memory_order_relaxed))));
        break;
      case Kind::kHistogram: {
        const std::vector<double>& bounds = f.Buckets();
        // Observe already adds to every bound at or above the value, so the counts are cumulative
        // and are written unchanged.
        for (std::size_t i = 0; i < bounds.size(); ++i) {
          std::string le = fmt::format("le=\"{}\"", FormatValue(bounds[i]));
          out += fmt::format("{}_bucket{} {}\n", name, LabelSet(s->labels, le),
                             s->counts[i].load(std::memory_order_relaxed));
        }
        // The count is loaded once, so the +Inf bucket line and the _count line always agree.
        std::uint64_t count = s->count.load(std::memory_order_relaxed);
        out += fmt::format("{}_bucket{} {}\n", name, LabelSet(s->labels, "le=\"+Inf\""), count);
        out += fmt::format("{}_sum{} {}\n", name, LabelSet(s->labels),
                           FormatValue(std::bit_cast<double>(s->sum_bits.load(std::memory_order_relaxed))));
        out += fmt::format("{}_count{} {}\n", name, LabelSet(s->labels), count);
        break;
      }
    }
  }
}

}  // namespace vn::obs
