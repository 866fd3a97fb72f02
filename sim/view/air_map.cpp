// The map of the air (see air_map.h).
#include "sim/view/air_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "sim/view/event_fields.h"

namespace sim::view {
namespace {

constexpr double kWidth = 900, kHeight = 560, kMargin = 110;


struct Node {
  std::string name, role, channel;
  double x = 0, y = 0;    // metres
  double px = 0, py = 0;  // on the drawing
};

std::vector<Node> nodes_of(const Json& run, const Json& summary) {
  std::vector<Node> nodes;
  for (const auto& b : run.value("boards", Json::array())) {
    Node n;
    n.name = text_of(b, "name");
    const auto pos = b.value("position", Json::array());
    if (pos.size() >= 2) n.x = pos[0].get<double>(), n.y = pos[1].get<double>();
    nodes.push_back(n);
  }
  for (const auto& s : summary.value("nodes", Json::array()))
    for (auto& n : nodes)
      if (n.name == text_of(s, "name")) {
        n.role = text_of(s, "role");
        if (s.contains("channel") && s["channel"].is_object())
          n.channel = fmt::format("{:.3f} MHz, {:.1f} kbps", s["channel"].value("frequency_mhz", 0.0),
                                  s["channel"].value("rate_kbps", 0.0));
        else
          n.channel = "not configured";
      }
  return nodes;
}

// Metres to the drawing: one scale for both axes, north (y) up. Nodes that all stand on
// one spot (a run without places) are set out in a row instead, and the map says so.
bool place(std::vector<Node>& nodes) {
  if (nodes.empty()) return true;
  double x0 = nodes[0].x, x1 = x0, y0 = nodes[0].y, y1 = y0;
  for (const auto& n : nodes) x0 = std::min(x0, n.x), x1 = std::max(x1, n.x), y0 = std::min(y0, n.y), y1 = std::max(y1, n.y);
  const double span = std::max(x1 - x0, y1 - y0);
  if (span <= 0) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].px = kMargin + (kWidth - 2 * kMargin) * (nodes.size() == 1 ? 0.5 : double(i) / double(nodes.size() - 1));
      nodes[i].py = kHeight / 2;
    }
    return false;
  }
  const double scale = std::min((kWidth - 2 * kMargin) / std::max(x1 - x0, 1e-9), (kHeight - 2 * kMargin) / std::max(y1 - y0, 1e-9));
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  for (auto& n : nodes) {
    n.px = kWidth / 2 + (n.x - cx) * scale;
    n.py = kHeight / 2 - (n.y - cy) * scale;
  }
  return true;
}

// A link as an arc bending to the left of its direction, by a share of its length: links
// along one line (a transmitter and two receivers in a row) and the two directions
// between a pair of nodes then stay apart.
// `nth`: how many links from the same transmitter were drawn before this one; each bends
// further, so links fanning out along one line keep their labels apart.
std::string link_svg(const Node& from, const Node& to, const Json& h, int nth) {
  const bool same = h.value("same_channel", true), lost = !h.value("audible", false);
  const double margin = h.value("margin_db", 0.0);
  const std::string colour = same ? margin_colour(margin, lost) : "#9a9a9a";
  const double dx = to.px - from.px, dy = to.py - from.py, len = std::max(std::hypot(dx, dy), 1.0);
  const double ux = dx / len, uy = dy / len, nx = uy, ny = -ux;  // the left of the direction
  const double bend = (0.12 + 0.1 * nth) * len + 14 * nth;
  const double cx = (from.px + to.px) / 2 + nx * bend, cy = (from.py + to.py) / 2 + ny * bend;
  // Stop short of the circles, so the arrow head shows: along the tangents at the ends.
  auto toward = [](double x0, double y0, double x1, double y1, double r) {
    const double l = std::max(std::hypot(x1 - x0, y1 - y0), 1.0);
    return std::pair{x0 + (x1 - x0) / l * r, y0 + (y1 - y0) / l * r};
  };
  const auto [ax, ay] = toward(from.px, from.py, cx, cy, 16);
  const auto [bx, by] = toward(to.px, to.py, cx, cy, 20);
  // The curve's middle (a quadratic Bezier at t = 1/2).
  const double mx = (ax + 2 * cx + bx) / 4, my = (ay + 2 * cy + by) / 4;
  std::string label = fmt::format("{:.1f} m", h.value("distance_m", 0.0));
  if (!same)
    label += ", other channel";
  else
    label += fmt::format(", margin {:+.1f} dB{}", margin, lost ? ", lost" : "");
  std::string out = fmt::format(
      "<g class=\"link\" data-from=\"{}\" data-to=\"{}\" data-margin=\"{:.1f}\"{}><title>{} to {}: {}</title>"
      "<path d=\"M{:.1f},{:.1f} Q{:.1f},{:.1f} {:.1f},{:.1f}\" fill=\"none\" stroke=\"{}\" stroke-width=\"3\"{} "
      "marker-end=\"url(#arrow-{})\"/>",
      xml_escaped(from.name), xml_escaped(to.name), margin, !same ? " data-channel=\"other\"" : lost ? " data-lost=\"yes\"" : "",
      xml_escaped(from.name), xml_escaped(to.name), xml_escaped(label), ax, ay, cx, cy, bx, by, colour,
      same ? "" : " stroke-dasharray=\"8 6\"", colour.substr(1));
  if (same && lost)  // crossed out: an X over the middle of the link
    out += fmt::format(
        "<path d=\"M{:.1f},{:.1f} l14,14 m-14,0 l14,-14\" stroke=\"#c00000\" stroke-width=\"3\" class=\"lost\"/>",
        mx - 7, my - 7);
  out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"link-label\" text-anchor=\"middle\">{}</text></g>\n",
                     mx + nx * 12, my + ny * 12 + 4, xml_escaped(label));
  return out;
}

}  // namespace

std::string margin_colour(double margin_db, bool lost) {
  if (lost) return "#7f7f7f";
  if (margin_db >= 20) return "#1a9850";
  if (margin_db >= 10) return "#91cf60";
  if (margin_db >= 3) return "#fdae61";
  return "#d73027";
}

std::string air_map_svg(const Json& run, const Json& summary) {
  std::vector<Node> nodes = nodes_of(run, summary);
  const bool placed = place(nodes);
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"air-map\" viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\" "
      "font-family=\"sans-serif\" font-size=\"13\">\n<title>The air: nodes and links</title>\n"
      "<style>.link-label{{font-size:12px;fill:#333}} .node-name{{font-weight:bold;font-size:14px}} "
      ".node-detail{{font-size:11px;fill:#444}}</style>\n<defs>\n",
      kWidth, kHeight, kWidth, kHeight);
  for (const char* c : {"#1a9850", "#91cf60", "#fdae61", "#d73027", "#7f7f7f", "#9a9a9a"})
    svg += fmt::format(
        "<marker id=\"arrow-{}\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"6\" markerHeight=\"6\" "
        "orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"{}\"/></marker>\n",
        std::string_view(c).substr(1), c);
  svg += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  std::map<std::string, const Node*> by_name;
  for (const auto& n : nodes) by_name[n.name] = &n;
  std::map<std::string, int> drawn_from;
  for (const auto& s : summary.value("nodes", Json::array())) {
    const auto to = by_name.find(text_of(s, "name"));
    if (to == by_name.end()) continue;
    for (const auto& h : s.value("hears", Json::array())) {
      const auto from = by_name.find(text_of(h, "from"));
      if (from != by_name.end()) svg += link_svg(*from->second, *to->second, h, drawn_from[from->first]++);
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    // A node close to an earlier one has its name above and its details lower down, so
    // the two do not print over each other.
    int crowd = 0;
    for (std::size_t j = 0; j < i; ++j)
      crowd += std::abs(nodes[j].px - n.px) < 120 && std::abs(nodes[j].py - n.py) < 60;
    const double name_y = n.py - 22 - 16 * crowd, detail_y = n.py + 30 + 30 * crowd;
    const bool tx = n.role.find("transmitter") != std::string::npos, rx = n.role.find("receiver") != std::string::npos;
    const std::string fill = tx && rx ? "#8e63ce" : tx ? "#d9822b" : rx ? "#2b7bd9" : "#bbbbbb";
    svg += fmt::format(
        "<g class=\"node\" data-node=\"{}\"><title>{}: {} at ({:.1f}, {:.1f}) m, {}</title>"
        "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"14\" fill=\"{}\" stroke=\"#222\" stroke-width=\"1.5\"/>"
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\" class=\"node-name\">{}</text>"
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\" class=\"node-detail\">{} at ({:.1f}, {:.1f}) m</text>"
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\" class=\"node-detail\">{}</text></g>\n",
        xml_escaped(n.name), xml_escaped(n.name), xml_escaped(n.role), n.x, n.y, xml_escaped(n.channel), n.px, n.py,
        fill, n.px, name_y, xml_escaped(n.name), n.px, detail_y, xml_escaped(n.role.empty() ? "role unknown" : n.role),
        n.x, n.y, n.px, detail_y + 14, xml_escaped(n.channel));
  }
  // The key: what the colours of a link mean.
  svg += "<g class=\"legend\" font-size=\"11\">";
  double x = 12;
  for (const auto& [colour, text] : std::vector<std::pair<std::string, std::string>>{
           {margin_colour(25, false), "margin 20 dB or more"},
           {margin_colour(15, false), "10 to 20 dB"},
           {margin_colour(5, false), "3 to 10 dB"},
           {margin_colour(0, false), "under 3 dB"},
           {margin_colour(0, true), "lost in the noise (crossed out)"},
           {"#9a9a9a", "other channel (dashed)"}}) {
    svg += fmt::format("<rect x=\"{:.0f}\" y=\"{}\" width=\"14\" height=\"6\" fill=\"{}\"/><text x=\"{:.0f}\" y=\"{}\">{}</text>",
                       x, kHeight - 18, colour, x + 18, kHeight - 11, xml_escaped(text));
    x += 22 + 6.2 * static_cast<double>(text.size());
  }
  svg += "</g>\n";
  if (!placed)
    svg += fmt::format("<text x=\"12\" y=\"20\" class=\"node-detail\">All nodes stand at the same place; they are set "
                       "out in a row here.</text>\n");
  svg += "</svg>\n";
  return svg;
}

MapWriter::MapWriter(const std::string& path, std::ostream& std_out) : file_(path, std_out, "map file") {}

void MapWriter::event(const Json& e) {
  const std::string type = text_of(e, "type");
  if (type == "run") run_ = e;
  if (type == "summary") summary_ = e;
}

void MapWriter::finish() {
  file_.out() << air_map_svg(run_, summary_);
  file_.close();
}

}  // namespace sim::view
