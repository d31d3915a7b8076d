#pragma once
// Fixed texts of the discovery plug-in.

// The plug-in's display name: what GetDiscName answers and what every record
// carries in discName.
inline constexpr char kDiscDisplayName[] = "Tessaro";

// The maker's name written into every record's vendor field.
inline constexpr char kDiscVendorName[] = "Oncam";
