// Space queries.
#pragma once

namespace velk {

int check_Flash_fat_space();
int Total_Flash_space();

}  // namespace velk
