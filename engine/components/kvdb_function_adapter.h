// The custom-function adapter: between the engine core's call of a custom
// function (argument descriptors, one argument record, the declared result
// type) and the program's OnCustomFunction (the function name, the
// arguments as a TKVDBParams list, and a Result value).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "platform/db/value.h"

namespace kvdb {

class TKVDBEngine;
class TKVDBParams;

using CustomFunctionHandler =
    std::function<void(TKVDBEngine& sender, const std::string& name, TKVDBParams& params, db::Value& result)>;

// Fills `params` with one parameter per argument of `call` (names, types
// and values; NULL arguments clear). Every offset and length of the call is
// checked against its record first; a bad one raises a database error.
void ReadFunctionArguments(const CustomFunctionCall& call, TKVDBParams& params);

// Converts a handler's Result to the engine value of `result_type`. False
// for NULL: an unassigned or NULL Result, a kind the engine has no value for,
// or a value that does not convert. Texts are cut at 512 characters unless
// the result type is a BLOB, which takes a text or bytes whole (and a
// terminating zero byte).
bool ConvertFunctionResult(const db::Value& result, uint8_t result_type, std::vector<uint8_t>& out);

// The whole call: arguments read, the handler called with Result starting as
// NULL, the result converted. Answers whether there is a result.
bool DoCustomFunction(TKVDBEngine& engine, const CustomFunctionHandler& handler, const CustomFunctionCall& call,
                      std::vector<uint8_t>& result);

}  // namespace kvdb
