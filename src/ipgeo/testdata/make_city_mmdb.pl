#!/usr/bin/perl
# Writes a small MaxMind city database for the geolocation tests: make_city_mmdb.pl <out.mmdb> [ipv4]
# (needs libmaxmind-db-writer-perl). With "ipv4" the database holds IPv4 addresses only.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $v4only) = @ARGV;
die "usage: $0 out.mmdb [ipv4]\n" unless $out;
my $ipv4 = defined $v4only && $v4only eq 'ipv4';

my %types = (
    city                => 'map',
    continent           => 'map',
    country             => 'map',
    location            => 'map',
    postal              => 'map',
    traits              => 'map',
    subdivisions        => ['array', 'map'],
    names               => 'map',
    en                  => 'utf8_string',
    de                  => 'utf8_string',
    code                => 'utf8_string',
    iso_code            => 'utf8_string',
    geoname_id          => 'uint32',
    latitude            => 'double',
    longitude           => 'double',
    accuracy_radius     => 'uint16',
    time_zone           => 'utf8_string',
    connection_type     => 'utf8_string',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => $ipv4 ? 4 : 6,
    record_size           => 28,
    database_type         => 'GeoIP2-City',
    languages             => ['en'],
    description           => { en => 'vynhub test city database' },
    map_key_type_callback => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4    => $ipv4 ? 0 : 1,
    remove_reserved_networks => 0,
);

$tree->insert_network('81.2.69.0/24', {
    city      => { geoname_id => 2643743, names => { en => 'London', de => 'London' } },
    continent => { code => 'EU', geoname_id => 6255148, names => { en => 'Europe' } },
    country   => { iso_code => 'GB', geoname_id => 2635167, names => { en => 'United Kingdom' } },
    location  => { latitude => 51.5142, longitude => -0.0931, accuracy_radius => 10, time_zone => 'Europe/London' },
    postal    => { code => 'EC2V' },
    subdivisions => [ { iso_code => 'ENG', geoname_id => 6269131, names => { en => 'England' } } ],
    traits    => { connection_type => 'Cable/DSL' },
});

$tree->insert_network('89.160.20.0/24', {
    city      => { geoname_id => 2694762, names => { de => 'Linköping' } },
    continent => { code => 'EU', names => { en => 'Europe' } },
    country   => { iso_code => 'SE', names => { en => 'Sweden' } },
    location  => { latitude => 58.4167, longitude => 15.6167 },
});

unless ($ipv4) {
    $tree->insert_network('2001:db8:1::/48', {
        continent => { code => 'NA', names => { en => 'North America' } },
        country   => { iso_code => 'US', names => { en => 'United States' } },
        location  => { latitude => 47.6, longitude => -122.3 },
        subdivisions => [ { iso_code => 'WA', names => { en => 'Washington' } } ],
        city      => { names => { en => 'Seattle' } },
        postal    => { code => '98101' },
    });
}

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!\n";
