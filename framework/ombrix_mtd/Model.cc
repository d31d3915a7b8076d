/*
 * Stores the attributes of events and engines as decimal text and builds the numbered names of
 * events.
 */
#include "framework/ombrix_mtd/Model.h"

#include <string>

namespace ombrix_mtd {
namespace {

void StoreAttribute(std::vector<Attribute>& attributes, const std::string& name, std::string text) {
  for (Attribute& a : attributes) {
    if (a.name == name) {
      a.value = std::move(text);
      return;
    }
  }
  attributes.push_back(Attribute{name, std::move(text)});
}

}  // namespace

void Owner::SetAttribute(const std::string& name, int value) {
  StoreAttribute(attributes, name, std::to_string(value));
}

// A separate overload keeps large values positive: 4294967295 is stored as such, while the int
// version stores -1 as "-1".
void Owner::SetAttribute(const std::string& name, unsigned value) {
  StoreAttribute(attributes, name, std::to_string(value));
}

std::string FormatEventName(const std::string& typeName, int instance) {
  return typeName + " #" + std::to_string(static_cast<unsigned>(instance));
}

}  // namespace ombrix_mtd
