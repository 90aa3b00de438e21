import { describe, expect, it } from 'vitest';
import type { ComponentType } from 'preact';
import { grants, satisfies } from '../src/core/rights';
import { href, match, startRouter, type RouteDef } from '../src/core/router';
import { checkValue, fieldOfMessage } from '../src/core/validate';

describe('rights', () => {
  it.each([
    [['journal.events.read'], 'journal.events.read', true],
    [['iam.passes.full'], 'iam.passes.issue_tpl', true],
    [['iam.passes.add'], 'iam.passes.full', false],
    [['iam.passes.full'], 'iam.persons.read', false], // another area
    [['journal.events.read'], 'journal.alarms.full', false],
    [['access.runtime.full'], 'access.runtime.read', true],
    [[], 'journal.events.read', false],
    [['custom-key'], 'custom-key', true], // an entry that is no right matches only itself
  ])('%j grants %s: %s', (held, need, want) => {
    expect(grants(held, need)).toBe(want);
  });

  it('any of several needs, or none', () => {
    expect(satisfies(['access.config.read'], ['journal.events.read', 'access.config.read'])).toBe(true);
    expect(satisfies([], undefined)).toBe(true);
    expect(satisfies([], ['a.b.read'])).toBe(false);
  });
});

describe('router', () => {
  const page = () => Promise.resolve({ default: (() => null) as unknown as ComponentType<never> });
  const table: RouteDef[] = [
    { name: 'home', path: '/', title: 'nav.dashboard', load: page as RouteDef['load'] },
    { name: 'journal', path: '/journal', title: 'nav.journal', load: page as RouteDef['load'] },
    { name: 'event', path: '/journal/events/:eventId', title: 'nav.journal', load: page as RouteDef['load'] },
  ];

  it.each([
    ['/', 'home', {}],
    ['/journal?q=a', 'journal', {}],
    ['/journal/events/42', 'event', { eventId: '42' }],
    ['/journal/events/a%2Fb', 'event', { eventId: 'a/b' }],
  ])('%s is %s', (path, name, params) => {
    const m = match(path, table)!;
    expect(m.def.name).toBe(name);
    expect(m.params).toEqual(params);
  });

  it('matches nothing for an unknown path', () => {
    expect(match('/journal/events', table)).toBeNull();
    expect(match('/nowhere', table)).toBeNull();
    expect(match('/journal/events/1/more', table)).toBeNull();
  });

  it('builds links by name, with lists and without empty values', () => {
    (globalThis as { window?: unknown }).window = { addEventListener() {} };
    (globalThis as { location?: unknown }).location = { hash: '' };
    startRouter(table);
    expect(href('event', { eventId: 7 }, { archive: 'x y', category: ['access', 'audit'], q: '' })).toBe(
      '#/journal/events/7?archive=x+y&category=access&category=audit',
    );
    expect(match('/journal?category=access&category=audit', table)!.query.getAll('category')).toEqual(['access', 'audit']);
    expect(() => href('event', {})).toThrow();
  });
});

describe('field rules', () => {
  it.each([
    ['', { required: true }, 'Обязательное поле'],
    ['', { min: 1 }, undefined],
    ['0', { integer: true, min: 1, max: 500 }, 'Не меньше 1'],
    ['501', { integer: true, min: 1, max: 500 }, 'Не больше 500'],
    ['2.5', { integer: true }, 'Нужно целое число'],
    ['abc', { number: true }, 'Нужно число'],
    ['важно', { pattern: /^[\p{L}\p{N}._:-]+$/u }, undefined],
    ['a b', { pattern: /^[\p{L}\p{N}._:-]+$/u }, 'Недопустимое значение'],
    ['ж'.repeat(513), { maxBytes: 1024 }, 'Не длиннее 1024 байт'],
    ['x', { oneOf: ['a', 'b'] }, 'Выберите одно из значений'],
  ] as const)('%s under %j', (value, rule, want) => {
    expect(checkValue(value, rule)).toBe(want);
  });

  it.each([
    ['json: unknown field "zone"', 'zone'],
    ['zone is required', 'zone'],
    ['startTime must be HH:MM', 'startTime'],
    ['custom period requires customFromMs and customToMs', undefined],
    ['value of "name" is too long', 'name'],
    ['permission denied', undefined],
  ])('%s names %s', (message, field) => {
    expect(fieldOfMessage(message, ['zone', 'startTime', 'name'])).toBe(field);
  });
});
