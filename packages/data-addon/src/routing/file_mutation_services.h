// Hands the scanner's services to the file mutations' write road.
#pragma once

namespace data::source {

void install_file_mutation_services();

}  // namespace data::source
