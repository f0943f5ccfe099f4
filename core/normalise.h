// The normalisation of the settings after the state file and the switches.
#pragma once

void normalise_settings();
// The same; freqtide-sb reads BLASTER from `envp` (when not null) at the
// point of the normalisation where the card settings are taken.
void normalise_settings(char** envp);
