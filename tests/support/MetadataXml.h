#pragma once
// Checks that a rendered metadata record is one well-formed XML document:
// a single "metadata" root element, nothing but the final line feed after it.

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

inline ::testing::AssertionResult IsWellFormedRecord(const std::string& record) {
  if (record.empty() || record.back() != '\n')
    return ::testing::AssertionFailure() << "record does not end with a line feed: " << record;
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(record.data(), record.size(),
                                                   pugi::parse_default, pugi::encoding_utf8);
  if (!r)
    return ::testing::AssertionFailure()
           << r.description() << " at offset " << r.offset << " in: " << record;
  int roots = 0;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element) ++roots;
  if (roots != 1 || std::string(doc.document_element().name()) != "metadata")
    return ::testing::AssertionFailure() << "not a single metadata element: " << record;
  return ::testing::AssertionSuccess();
}
