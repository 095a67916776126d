/*
 * Converts one gauge family to a protobuf message and appends it to the output in the delimited,
 * text or compact text form. Families are written by separate calls, so each form has to mark
 * where one family ends.
 */
#include "metrics/proto_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "metrics.pb.h"

namespace tovo_mg::metrics {

namespace pb = io::prometheus::client;

common::Status AppendProtoFamily(std::string& out, const MetricFamily& family,
                                 Format format) {
  pb::MetricFamily msg;
  msg.set_name(family.name);
  msg.set_help(family.help);
  msg.set_type(pb::GAUGE);
  for (const auto& m : family.metrics) {
    pb::Metric* pm = msg.add_metric();
    for (const auto& l : m.labels) {
      pb::LabelPair* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    pm->mutable_gauge()->set_value(m.value);
  }
  switch (format) {
    case Format::kProtoDelimited: {
      // `coded` is declared last and so destroyed first, handing its unused buffer back to `raw`
      // before that goes away. `out` is complete only after both are gone.
      google::protobuf::io::StringOutputStream raw(&out);
      google::protobuf::io::CodedOutputStream coded(&raw);
      // The length prefix lets a reader split the stream into messages; a 300-byte message gets
      // the two bytes AC 02.
      coded.WriteVarint32(static_cast<uint32_t>(msg.ByteSizeLong()));
      if (!msg.SerializeToCodedStream(&coded)) {
        return common::Error("protobuf: cannot serialize family " + family.name);
      }
      return {};
    }
    case Format::kProtoText:
    case Format::kProtoCompact: {
      google::protobuf::TextFormat::Printer printer;
      printer.SetSingleLineMode(format == Format::kProtoCompact);
      // Printed to a separate string because PrintToString replaces its target, which would lose
      // families already in `out`.
      std::string text;
      if (!printer.PrintToString(msg, &text)) {
        return common::Error("protobuf: cannot print family " + family.name);
      }
      out += text;
      // Single-line mode ends without a line break, so one is added to keep each family on its own
      // line.
      if (format == Format::kProtoCompact) out += '\n';
      return {};
    }
    case Format::kText:
      break;
  }
  return common::Error("protobuf: not a protobuf format");
}

}  // namespace tovo_mg::metrics
