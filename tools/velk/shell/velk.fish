# fish completion for velk. Every candidate comes from velk itself, `velk __complete`:
# its commands and options from its parser, and player paths from the player's names.

function __velk_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l typed (string unescape -- $current)
    or set typed ''
    set -l velk $words[1]
    for line in ($velk __complete -- $words[2..-1] "$typed" 2>/dev/null)
        switch $line
            case ':files'
                __fish_complete_path $current
            case ':dirs'
                __fish_complete_directories $current
            case '*'
                printf '%s\n' $line
        end
    end
end

complete -c velk -f -a '(__velk_complete)'
