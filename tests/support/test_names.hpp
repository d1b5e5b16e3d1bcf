// Test names made from the descriptions in the rows of a case table.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// Names each instance of a parameterized test after its row's `name` field.
struct NamedAfterRow {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& row_info) const {
        std::string name;
        for (const char c : std::string(row_info.param.name)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    }
};
