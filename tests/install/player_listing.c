/* A program of someone who installed velk: it includes the installed header, links the
   installed library, and on a new simulated player formats, makes a directory, stores a
   file and lists the root. Usage: player_listing IMAGE HOSTFILE */
#include <stdio.h>
#include <string.h>
#include <velk/velk.h>

int main(int argc, char** argv) {
    static const unsigned char one_64mb_chip[2] = {0xEC, 0x76};
    velk_entry entries[8];
    int count;
    int i;

    if (argc != 3) {
        fprintf(stderr, "usage: %s IMAGE HOSTFILE\n", argv[0]);
        return 64;
    }
    if (velk_sim_create(argv[1], 1, one_64mb_chip, NULL, 0) != 1) return 1;
    if (velk_link_simulator(argv[1]) != 1 || hOpenDevice() != 1) return 2;
    /* The format lays out the tables; the load after it gives their capacity. */
    if (Low_Level_Format_Flash() != 1 || Read_Flash_Info() != 1) return 3;
    if (Make_Dir_Flash("Music") != 1) return 4;
    if (Write_A_File_To_Flash(NULL, argv[2]) != 0) return 5;
    count = velk_list_entries(entries, 8);
    if (count < 0 || count > 8) return 6;
    for (i = 0; i < count; ++i) {
        printf("%s %lld %s\n", (entries[i].attribute & 0x10) ? "d" : "-", entries[i].size,
               entries[i].name);
    }
    printf("velk %s\n", velk_version());
    hCloseDevice();
    return 0;
}
