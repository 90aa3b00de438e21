// The overview: what needs the operator's attention now.
import type { JSX } from 'preact';
import { t } from '../../core/i18n';
import { PageHead } from '../../ui/common';

export default function Dashboard(): JSX.Element {
  return (
    <div class="page" id="page-dashboard">
      <PageHead title={t('nav.dashboard')} />
    </div>
  );
}
