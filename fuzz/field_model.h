// Models of the field search and of the print-status rules, written apart
// from the library's code; the fuzz targets compare the library with them.
#ifndef WPLXNET_FUZZ_FIELD_MODEL_H_
#define WPLXNET_FUZZ_FIELD_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>

namespace fuzz {

// The answer of the field search: none, or the text.
std::optional<std::string> ModelField(const uint8_t* record, uint32_t recordSize, const std::string& key,
                                      int32_t item);

// One status record (as the 512-byte buffer of a status read holds it):
// 0 running or a field missing, 3 ended, 4 ended by SL or SD.
int32_t ModelPrintStatus(const uint8_t* record, uint32_t recordSize);

// The readiness rule of the wait for a printer ready to print.
enum class ModelReadiness { Ready, NotReady, FieldMissing };
ModelReadiness ModelStartReadiness(const uint8_t* record, uint32_t recordSize);

}  // namespace fuzz

#endif  // WPLXNET_FUZZ_FIELD_MODEL_H_
