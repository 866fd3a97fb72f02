// The run's page (see page.h).
#include "sim/view/page.h"

#include <fmt/format.h>

#include "sim/view/air_map.h"
#include "sim/view/event_fields.h"

namespace sim::view {
namespace {


// JSON inside a <script> element: a "<" could close it ("</script>") or open a comment,
// so each one becomes the JSON escape \u003c (it only ever stands inside a string).
std::string script_safe(const Json& e) {
  std::string text = e.dump();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

}  // namespace

PageWriter::PageWriter(const std::string& path, std::ostream& std_out, const std::string& title)
    : file_(path, std_out, "page") {
  // The body is a column whose parts are placed by `order`: the map, known only once the
  // run is over, is written after the events yet shown above the timeline.
  file_.out() << fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>linksim: {}</title>
<style>
body {{ display: flex; flex-direction: column; }}
#verdict {{ order: 1; }} #attention {{ order: 2; }} #expectations {{ order: 3; }} #map {{ order: 4; }}
#view {{ order: 5; }} #detail-box {{ order: 6; }}
{}
</style>
</head>
<body>
<header id="verdict"></header>
<section id="attention"></section>
<section id="expectations"><h2>Expectations</h2><ul id="expectation-list"></ul></section>
<section id="view">
<div id="timeline-box">
<div id="controls"><button id="zoom-all">whole run</button> <button id="zoom-in">zoom in</button>
<button id="zoom-out">zoom out</button> <button id="zoom-selected" disabled>zoom to the selection</button>
<button id="zoom-bits">a frame's bits</button><span id="window"></span> <span id="cursor-time"></span>
</div>
<svg id="timeline" xmlns="http://www.w3.org/2000/svg"></svg>
</div>
<div id="consoles"></div>
</section>
<section id="detail-box"><h2>Selected (click a span on the timeline)</h2><div id="detail"></div></section>
<script type="application/json" id="run-events">[
)",
                      xml_escaped(title), kPageStyle);
}

void PageWriter::event(const Json& e) {
  const std::string type = text_of(e, "type");
  if (type == "run") run_ = e;
  if (type == "summary") summary_ = e;
  if (!first_) file_.out() << ",\n";
  first_ = false;
  file_.out() << script_safe(e);
}

void PageWriter::finish() {
  file_.out() << "\n]</script>\n<section id=\"map\"><h2>The air</h2>\n" << air_map_svg(run_, summary_) << "</section>\n<script>\n"
       << kPageScript << "\n</script>\n</body>\n</html>\n";
  file_.close();
}

}  // namespace sim::view
